// ChartScanner.ds: a TWAIN data source that is the toolkit's generic source with the chart
// scanner's callbacks behind it (ChartScan.dll, named in HBTWDS.INI beside HBTWDS32.dll).
#include <windows.h>

#include <cstring>

#include "toolkit_exports.h"

namespace {

TW_IDENTITY ChartIdentity() {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 0;
  id.Version.Language = TWLG_ENGLISH_USA;
  id.Version.Country = TWCY_USA;
  std::strcpy(id.Version.Info, "Chart Scanner 1.0");
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 5;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  std::strcpy(id.Manufacturer, "HBTWDS toolkit sample");
  std::strcpy(id.ProductFamily, "Flatbed scanner");
  std::strcpy(id.ProductName, "Chart Scanner");
  return id;
}

}  // namespace

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
  // The source manager asks for the identity before any callback could give it, so the
  // source introduces itself to the toolkit on the first call, while no application is connected.
  static bool introduced = false;
  if (!introduced) {
    introduced = true;
    const TW_IDENTITY source = ChartIdentity();
    const TW_IDENTITY noApplication{};
    TWDS_SetIdentity(&source, &noApplication);
  }
  return TWDS_Entry(origin, group, dat, msg, data);
}
