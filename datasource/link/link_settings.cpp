/*
 * Holds the shared settings record, built with its defaults at first use.
 */
#include "link_settings.h"

LinkSettings& TheLinkSettings() {
  static LinkSettings settings;
  return settings;
}
