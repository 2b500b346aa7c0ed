// The generic data source's exports, for the .ds built on it and for its callback library.
#pragma once

#include <windows.h>

#include "twain_types.h"

extern "C" {
// DS_Entry of a source built on the toolkit.
TW_UINT16 WINAPI TWDS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
// Copies the source's identity and the application's (156 bytes each); 0.
TW_UINT16 WINAPI TWDS_SetIdentity(const TW_IDENTITY* source, const TW_IDENTITY* app);
// The notifications to the source manager; MSG_XFERREADY accepted puts the source in state 6.
TW_UINT16 WINAPI TWDS_NotifyCloseDSReq(void);
TW_UINT16 WINAPI TWDS_NotifyXferReady(void);
// The negotiated pixel type, and the whole dots of the two resolutions.
TW_UINT16 WINAPI TWDS_CapGetCurrentPixelType(void);
TW_UINT16 WINAPI TWDS_CapGetCurrentResolutionX(void);
TW_UINT16 WINAPI TWDS_CapGetCurrentResolutionY(void);
}
