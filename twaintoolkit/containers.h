// Capability containers: build the one-value, enumeration and array containers an answer
// carries, and read values out of the containers an application sends. All return 0 on
// success and 1 on failure.
#pragma once

#include <windows.h>

#include "twain_types.h"

extern "C" {

TW_UINT16 WINAPI hbTWSetOneValue(TW_CAPABILITY* cap, TW_UINT16 itemType, const void* value);
TW_UINT16 WINAPI hbTWSetEnumValue(TW_CAPABILITY* cap, const TW_ENUMERATION_HEADER* descriptor,
                                  const void* items);
TW_UINT16 WINAPI hbTWSetArrayValue(TW_CAPABILITY* cap, const TW_ARRAY_HEADER* descriptor,
                                   const void* items);
TW_UINT16 WINAPI hbTWGetOneValue(const TW_CAPABILITY* cap, void* value);
TW_UINT16 WINAPI hbTWGetEnumValue(const TW_CAPABILITY* cap, void* value, TW_UINT32 index);
TW_UINT16 WINAPI hbTWGetArrayValue(const TW_CAPABILITY* cap, void* value, TW_UINT32 index);
TW_UINT16 WINAPI hbTWGetEnumCurrentIndex(const TW_CAPABILITY* cap, TW_UINT32* index);
TW_UINT16 WINAPI hbTWGetEnumDefaultIndex(const TW_CAPABILITY* cap, TW_UINT32* index);

}
