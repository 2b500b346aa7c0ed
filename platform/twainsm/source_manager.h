// Our TWAIN 1.x source manager (TWAIN_32.dll): finds the data sources installed on the
// machine, loads the one an application opens, routes the application's triplets to it and
// carries the source's notifications back to the application.
#pragma once

#include <windows.h>

#include "twain_types.h"

// Environment variable naming one more folder whose *.ds files are sources.
inline constexpr char kSourceFolderVariable[] = "TWAINSM_SOURCE_DIR";

using DSENTRYPROC = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

extern "C" TW_UINT16 WINAPI DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
