// Our TWAIN source manager: finds the data sources installed on the machine, loads the one an
// application opens, routes the application's triplets to it and carries the source's
// notifications back to the application. Built twice: TWAIN_32.dll speaks TWAIN 1.x; TWAINDSM.dll
// (TWAINSM_TWAIN2) is a TWAIN 2 manager as well, giving its entry point and memory functions to
// applications (DAT_ENTRYPOINT MSG_GET) and to DF_DS2 sources (MSG_SET before MSG_OPENDS).
#pragma once

#include <windows.h>

#include "twain_types.h"

// Environment variable naming one more folder whose *.ds files are sources.
inline constexpr char kSourceFolderVariable[] = "TWAINSM_SOURCE_DIR";
// Set to 1, the manager refuses every notification (DAT_NULL), as one that does not know the session.
inline constexpr char kRefuseNotificationsVariable[] = "TWAINSM_REFUSE_DAT_NULL";

using DSENTRYPROC = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

extern "C" TW_UINT16 WINAPI DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* destination, TW_UINT32 group,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// What a test asks the TWAIN 2 build about its work: whether a handle is a live block of its
// memory functions, and how many notifications it carried.
extern "C" BOOL WINAPI TWAINSM_FromManagerMemory(TW_HANDLE handle);
extern "C" DWORD WINAPI TWAINSM_NotificationsCarried(void);
