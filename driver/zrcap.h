// ZRCap2: records shared by the driver's modules (device, stream and request extensions),
// constants and the routines each module offers the others.
#pragma once

#include "km.h"
#include "strmini.h"
#include "ks_video.h"
#include "usbdi.h"

struct DecmpExt;

#define DRIVER_STREAM_COUNT 1
#define MAX_TESTCAP_STREAMS 2

// Every allocation of the driver is non-paged pool with this tag ("Wdm ").
#define ZRCAP_POOL_TAG 0x206D6457u

#define USB_MAX_TRANSFER_SIZE 32256u
#define RAW_FRAME_BUFFER_SIZE 152400u
#define CONFIG_DESCRIPTOR_FIRST_READ 521u
#define ZRCAP_VENDOR_ID 0x06F0
#define SET_MODE_IN_BYTES 6u
#define FW_REGISTER_FIRMWARE 20000600u   // property registers and factory defaults from here
#define FW_LONG_CAPABILITY 20000814u     // 8-byte capability reply from here
#define EXPOSURE_UNIT 11200u

// Vendor requests.
enum : UCHAR {
  VND_READ_DEVICE_VERSION = 0x03,
  VND_READ_DEVICE_CAP = 0x05,
  VND_REGISTER_READ = 0x07,
  VND_REGISTER_WRITE = 0x08,
  VND_SET_IMAGE_SIZE = 0x0F,
  VND_SET_CMPRSS_ATTR = 0x10,
  VND_GET_CMPRSS_ATTR = 0x12,
  VND_VIDEO_STREAMING = 0x13,
  VND_GET_KEY = 0x15,
  VND_OLD_BRIGHTNESS = 0x16,
  VND_OLD_CONTRAST = 0x17,
  VND_OLD_SATURATION = 0x18,
  VND_OLD_SHARPNESS = 0x19,
  VND_OLD_WHITEBALANCE = 0x1A,
  VND_OLD_GAMMA = 0x1B,
  VND_OLD_BACKLIGHT = 0x1C,
  VND_OLD_EXPOSURE = 0x1D,
  VND_SET_VIDEO_MODE = 0x1E,
  VND_SET_STILL_MODE = 0x1F,
  VND_CHECK_READY = 0x22,
};

// Register numbers at index 11 (REG_INDEX), and the exposure step at index 21.
enum : USHORT {
  REG_INDEX = 11,
  REG_EXPOSURE_STEP_INDEX = 21,
  REG_BRIGHTNESS = 0,
  REG_CONTRAST = 2,
  REG_SATURATION = 4,
  REG_WHITEBALANCE = 5,
  REG_GAMMA = 7,
  REG_BACKLIGHT = 8,
  REG_EXPOSURE = 9,
  REG_AUTO_FLAGS = 13,
  REG_SHARPNESS = 14,
};

// Reply status byte.
enum : UCHAR { VND_STATUS_DONE = 0, VND_STATUS_BUSY = 1, VND_STATUS_FAIL = 2 };

// Old-firmware device-setting values.
enum : USHORT { DS_READ_VALUE = 0, DS_WRITE_VALUE = 1, DS_READ_FLAGS = 2, DS_WRITE_FLAGS = 3 };

#define AUTO_EXPOSURE_BIT 0x01
#define AUTO_WHITEBALANCE_BIT 0x02
#define AUTO_FLAGS_CLEARED_BIT 0x04

#define STREAM_FLAG_STOP 0x1
#define STREAM_FLAG_RESET 0x4
#define STREAM_FLAG_TIMER 0x8

enum AdapterStates : ULONG { ADAPTER_UNINITIALIZED = 0, ADAPTER_INITIALIZING = 1, ADAPTER_INITIALIZED = 2 };

// A property value with its kernel-streaming flags (1 auto, 2 manual).
struct PropertyValue {
  LONG Value;
  LONG Flags;
};

struct StrmEx;

struct HwDevExt {
  StrmEx* pStrmEx[MAX_TESTCAP_STREAMS];
  LONG ActualInstances[MAX_TESTCAP_STREAMS];
  PDEVICE_OBJECT UsbTargetDevice;
  ULONG DevicePowerState;
  BOOLEAN AdapterQueueReady;
  KSPIN_LOCK AdapterSrbLock;
  LIST_ENTRY AdapterSrbQueue;
  BOOLEAN AdapterSrbBusy;

  LIST_ENTRY StreamSrbQueue[MAX_TESTCAP_STREAMS];
  KSPIN_LOCK StreamSrbLock[MAX_TESTCAP_STREAMS];
  LONG StreamSrbCount[MAX_TESTCAP_STREAMS];
  LIST_ENTRY StreamControlQueue[MAX_TESTCAP_STREAMS];
  BOOLEAN ProcessingControlSRB[MAX_TESTCAP_STREAMS];
  LONG ControlLoops;  // threads inside the stream-control entry (interlocked)

  PropertyValue Brightness, Contrast, Saturation, Sharpness, WhiteBalance, Gamma, BacklightComp,
      Focus, Zoom, Exposure;
  ULONG VideoControlMode;
  LONG CompressionKeyFrameRate;
  LONG CompressionPFramesPerKeyFrame;
  LONG CompressionQuality;

  // USB state.
  PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  PUSB_CONFIGURATION_DESCRIPTOR UsbConfigurationDescriptor;
  BOOLEAN DeviceStarted;
  ULONG MaximumTransferSize;
  PUSBD_INTERFACE_INFORMATION Interface;
  ULONG StreamStartCount;
  KSEMAPHORE UsbCallLock;
  KSEMAPHORE DevMutex;
  LONG ResetCount;
  UCHAR NumAltSettings;

  ULONG AdapterState;
  BOOLEAN CameraUnplugged;
  USHORT FwYear;
  UCHAR FwMonth, FwDay, FwBuild;
  ULONG FwVersionCode;

  // Capability fields.
  UCHAR PCB, LCD, Subsample, Sensor, Switchless, ContiShot, CapBit18, USBChap9, NumSDRAM,
      DRAMType, SDRAMCap, NumFlash, FlashCap, EEPROMCap, DebugLib;

  ULONG UsbdVersion[2];  // USBDI version, supported USB version
};

struct TransferObject;

// Per-stream record: open and format (pin), isochronous engine, frame delivery, recovery.
struct StrmEx {
  HwDevExt* pHwDevExt;
  PHW_STREAM_OBJECT pStreamObject;
  PKS_VIDEOINFOHEADER pVideoInfoHeader;  // format in force, or null
  LONG KSState;  // a KSSTATE, changed and read with interlocked operations
  ULONG FrameDiscontinuity;  // a finished frame had to wait for a read request
  HANDLE hMasterClock;
  LONG CompressionKeyFrameRate;
  LONG CompressionPFramesPerKeyFrame;
  LONG CompressionQuality;
  ULONG VideoControlMode;

  // Isochronous engine.
  PUSBD_PIPE_INFORMATION PipeInfo;  // pipe 0 of the device's interface information
  BOOLEAN IsoStreamStarted;
  KEVENT AllIrpsDoneEvent;  // signalled whenever PendingIrps falls to 0
  KDPC StreamTimerDpc;      // the 250 ms watchdog
  KTIMER StreamTimer;
  TransferObject* TransferObjects[2];
  LONG PendingIrps;  // interlocked: completions and resubmissions run on different threads
  LONG TimesRecycled;
  LONG TotalPackets;
  LONG TotalBytes;
  LONG ErrorPackets;
  ULONGLONG FrameCounter;  // frames handed to read requests; 0 until the first was skipped
  ULONG FrameInProgress;
  // Counts the moves into run; a frame collected under an earlier count is not finished.
  LONG RunGeneration;
  LONG AssemblyGeneration;  // the run the frame being collected belongs to
  PUCHAR ActRawFrameBuffer;
  ULONG ActRawFrameLength;
  PUCHAR InActRawFrameBuffer;
  ULONG InActRawFrameLength;  // a parked finished frame (0: none)

  // Frame delivery.
  KS_FRAME_INFO FrameInfo;
  LONGLONG FrameTime;
  LONGLONG PollTime;
  LONGLONG StreamStartTime;
  BOOLEAN NeedStartTime;
  LONG SwFrameCount;
  LONG HwFrameCount;
  LONGLONG RateDeadline;
  LONGLONG PollDeadline;
  // Frames handed over for decoding (SrbExt links) and the stream's one decode work item,
  // queued whenever frames wait and it is not queued already (DecodeItemQueued, under DecodeLock).
  LIST_ENTRY DecodeQueue;
  KSPIN_LOCK DecodeLock;
  BOOLEAN DecodeItemQueued;
  WORK_QUEUE_ITEM DecodeWorkItem;
  // The duty work item (exposure and button reads, which wait on the camera), queued when a
  // duty falls due and it is not queued already; the duties due are DutiesDue bits.
  WORK_QUEUE_ITEM DutyWorkItem;
  LONG DutyItemQueued;
  LONG DutiesDue;
  LONG OutlierSwitch;  // as the last exposure read left it; the decode applies it
  // Decode and duty work items queued or running; stop waits for none
  // (IsoUsb_WaitForFrameWorkItems) before the decoder and the stream go away.
  LONG FrameWorkItems;
  // Guards the format header copy against a format change while frames are delivered, and
  // the frame information between the work item and the watchdog completing requests.
  KSPIN_LOCK FrameLock;
  DecmpExt* pDecmpExt;
  // The request whose frame is being decoded. Whoever takes it out of here (interlocked
  // exchange with null) is the one that completes it.
  PHW_STREAM_REQUEST_BLOCK pSrb;

  // Recovery.
  LONG StreamFlags;  // STREAM_FLAG_*; changed with interlocked operations
  KEVENT ResetEvent;
  KEVENT StopEvent;
  BOOLEAN StreamError;
};

// One isochronous transfer in flight; two per stream, allocated at stream start and reused.
struct TransferObject {
  StrmEx* pStrmEx;
  PIRP Irp;
  PURB Urb;
  PUCHAR DataBuffer;
  KTIMER TimeoutTimer;  // delayed resubmission
  KDPC TimeoutDpc;
  HwDevExt* pHwDevExt;
};

// Per-request record.
struct SrbExt {
  LIST_ENTRY ListEntry;
  PHW_STREAM_REQUEST_BLOCK pSrb;
  PUCHAR RawFrameBuffer;
  ULONG RawFrameLength;
};

// ---- capmain
extern "C" NTSTATUS DriverEntry(PVOID Context1, PVOID Context2);
void STREAMAPI AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK pSrb);
void STREAMAPI AdapterCancelPacket(PHW_STREAM_REQUEST_BLOCK pSrb);
void STREAMAPI AdapterTimeoutPacket(PHW_STREAM_REQUEST_BLOCK pSrb);
void CompleteDeviceSRB(PHW_STREAM_REQUEST_BLOCK pSrb);
void CompleteStreamSRB(PHW_STREAM_REQUEST_BLOCK pSrb);
BOOLEAN AddToListIfBusy(PHW_STREAM_REQUEST_BLOCK pSrb, KSPIN_LOCK* lock, BOOLEAN* busy,
                        LIST_ENTRY* queue);
BOOLEAN RemoveFromListIfAvailable(PHW_STREAM_REQUEST_BLOCK* pSrb, KSPIN_LOCK* lock,
                                  BOOLEAN* busy, LIST_ENTRY* queue);
BOOLEAN AdapterVerifyFormat(PKSDATAFORMAT pFormat, int StreamNumber);
BOOLEAN AdapterCompareGUIDsAndFormatSize(const KSDATARANGE* DataRange1,
                                         const KSDATARANGE* DataRange2, BOOLEAN fCompareFormatSize);
BOOLEAN AdapterFormatFromRange(PHW_STREAM_REQUEST_BLOCK pSrb);

// Format lists and the stream descriptor template (capmain/formats.cpp).
extern HW_STREAM_INFORMATION Streams0Info;
extern PKSDATAFORMAT Stream0Formats[2];
extern PKSDATAFORMAT svgaStream0Formats[2];
extern PKSDATAFORMAT cifStream0Formats[2];
void SelectStream0Formats(PKSDATAFORMAT* formats);
PKSDATAFORMAT* CurrentStream0Formats();
extern const HW_STREAM_HEADER StreamHeader;
extern const HW_STREAM_OBJECT Stream0ObjectTemplate;

// ---- capvideo: format storage and the read queue (the stream handlers themselves too).
void STREAMAPI VideoReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK pSrb);
void STREAMAPI VideoReceiveCtrlPacket(PHW_STREAM_REQUEST_BLOCK pSrb);
BOOLEAN VideoSetFormat(PHW_STREAM_REQUEST_BLOCK pSrb);
// Puts `format` (or null) in force and frees the copy it replaces.
void VideoReplaceFormat(StrmEx* pStrmEx, PKS_VIDEOINFOHEADER format);
// Queues a read request with its raw frame buffer: STATUS_PENDING; STATUS_DEVICE_NOT_READY when
// the stream is stopped (nothing queued); STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS VideoQueueAddSRB(PHW_STREAM_REQUEST_BLOCK pSrb);
PHW_STREAM_REQUEST_BLOCK VideoQueueRemoveSRB(HwDevExt* pHwDevExt, int StreamNumber);
ULONG VideoQueueCancelAllSRBs(StrmEx* pStrmEx);  // answers how many were cancelled
BOOLEAN VideoQueueCancelOneSRB(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrbToCancel);

// ---- capprop
extern LONG BrightnessDefault, ContrastDefault, SaturationDefault, SharpnessDefault,
    WhiteBalanceDefault, GammaDefault, BacklightCompDefault, FocusDefault, ZoomDefault,
    ExposureDefault;
void ResetPropertyDefaults();
void ReadFactoryDefaults(HwDevExt* pHwDevExt);
#define NUMBER_OF_ADAPTER_PROPERTY_SETS 4
#define NUMBER_OF_VIDEO_STREAM_PROPERTY_SETS 2
extern const KSPROPERTY_SET AdapterPropertyTable[NUMBER_OF_ADAPTER_PROPERTY_SETS];
extern const KSPROPERTY_SET VideoStreamProperties[NUMBER_OF_VIDEO_STREAM_PROPERTY_SETS];
// FALSE when the property announces a range and `value` lies outside it.
BOOLEAN PropertyValueInRange(const GUID& set, ULONG id, LONG value);
void AdapterGetProperty(PHW_STREAM_REQUEST_BLOCK pSrb);
void AdapterSetProperty(PHW_STREAM_REQUEST_BLOCK pSrb);
void ApplyRegistrySettings(HwDevExt* pHwDevExt);

// ---- zrusb
extern const WCHAR ZRCAP_PARAMETERS_PATH[];
NTSTATUS IsoUsb_CallUSBD(HwDevExt* pHwDevExt, PURB Urb);
ULONG ISOUSB_ControlVendorCommandWorker(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value,
                                        USHORT Index, PVOID Buffer, ULONG Length,
                                        BOOLEAN DirectionIn);
// Busy replies: a camera still busy after this many tries, or this long, is not going to answer.
#define BUSY_MAX_TRIES 200u
#define BUSY_MAX_MS 5000
#define BUSY_MIN_DELAY_MS 10  // between two polls of a busy camera, at the least
// Sends an "in" vendor request, again after `busyDelayMs` while the reply's status byte says
// busy. *Got: the bytes of the last reply; *Retries (may be null): the repeats. Answers
// STATUS_DEVICE_NOT_READY when the camera was still busy at the bound, else STATUS_SUCCESS
// (whatever the reply said).
NTSTATUS IsoUsb_VendorReadWhileBusy(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                                    PUCHAR Buffer, ULONG Length, LONG busyDelayMs, PULONG Got,
                                    PULONG Retries);
BOOLEAN IsoUsb_Vendor_DeviceSetting(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value,
                                    USHORT Index, PUCHAR Buffer);
BOOLEAN IsoUsb_Vendor_DataRead(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                               PUCHAR Buffer, ULONG Length);
BOOLEAN IsoUsb_Vendor_DataWrite(HwDevExt* pHwDevExt, UCHAR Request, USHORT Value, USHORT Index,
                                PUCHAR Buffer, ULONG Length);
BOOLEAN CheckRdyCmd(HwDevExt* pHwDevExt);
ULONG IsoUsb_GetDeviceCap(HwDevExt* pHwDevExt, PUCHAR Buffer);
NTSTATUS IsoUsb_StartDevice(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_ConfigureDevice(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_SelectInterface(HwDevExt* pHwDevExt, PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc);
NTSTATUS IsoUsb_SelectAlternateInterface(HwDevExt* pHwDevExt,
                                         PUSBD_INTERFACE_INFORMATION Interface);
NTSTATUS IsoUsb_AllocateBandwidth(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_FreeBandwidth(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_PrepareStream(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_UnPrepareStream(HwDevExt* pHwDevExt);
BOOLEAN IsoUsb_GetRegistryDword(const WCHAR* RegPath, const WCHAR* ValueName, PULONG Value);
BOOLEAN IsoUsb_SetRegistryDword(const WCHAR* RegPath, const WCHAR* ValueName, PULONG Value);
extern ULONG gStreamRunning;
extern ULONG gTriggerEvent;
extern ULONG gDebugLevel;

// ---- zrusb: isochronous engine (isostream.cpp).
NTSTATUS IsoUsb_StartIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx);
NTSTATUS IsoUsb_StopIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx);  // always succeeds
NTSTATUS IsoUsb_StartTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, ULONG Index);
void IsoUsb_InitializeIsoUrb(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject);
NTSTATUS IsoUsb_IsoIrp_Complete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
KDEFERRED_ROUTINE IsoUsb_IsoIrpRequestDPC;
KDEFERRED_ROUTINE IsoUsb_StreamTimeoutDPC;
NTSTATUS IsoUsb_ProcessTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, TransferObject* transferObject);
// Scans one full packet. Answers TRUE when it starts a frame; its units are then in `Scratch`
// (packet-sized) and their size in *ScratchLength. Otherwise the units were appended.
BOOLEAN IsoUsb_ProcessUSBPacketOptimize(StrmEx* pStrmEx, const UCHAR* Packet, ULONG Length,
                                        PUCHAR Scratch, PULONG ScratchLength);

// ---- zrusb: frame delivery (frame.cpp).
// Stream open: the decode queue and its work item.
void IsoUsb_InitializeFrameDelivery(StrmEx* pStrmEx);
// DISPATCH_LEVEL: the request recorded in pSrb goes to the decode queue, unless the watchdog
// took it first.
void IsoUsb_CompleteProcessVideoFrame(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb);
void IsoUsb_ProcessVideoFrameWorkItem(PVOID Context);
void ISOUSB_CompleteRead(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb, NTSTATUS Status,
                         ULONG BytesUsed);
LONGLONG GetStreamTime(StrmEx* pStrmEx, PHW_STREAM_REQUEST_BLOCK pSrb);
LONGLONG GetSystemTime();
// PASSIVE_LEVEL: returns once no frame work item of the stream is queued or running. Stream
// stop calls it after the last hand-off and before releasing the decoder.
void IsoUsb_WaitForFrameWorkItems(StrmEx* pStrmEx);
// The camera's button state (1 byte); answers the bytes read.
ULONG IsoUsb_Vendor_GetKey(HwDevExt* pHwDevExt, PUCHAR Buffer);

// ---- reset: pipe primitives and recovery (reset.cpp).
NTSTATUS IsoUsb_AbortPipe(HwDevExt* pHwDevExt, StrmEx* pStrmEx);
NTSTATUS IsoUsb_ResetPipe(HwDevExt* pHwDevExt, PUSBD_PIPE_INFORMATION PipeInfo, BOOLEAN IsoClearStall);
void IsoUsb_ProcessResetRequest(HwDevExt* pHwDevExt, StrmEx* pStrmEx);
// PASSIVE_LEVEL, without DevMutex: returns once no reset is queued or running. Stop, close and
// tear-down call it, so that no reset work item outlives the records it uses.
void IsoUsb_WaitForReset(HwDevExt* pHwDevExt);
void IsoUsb_ResetWorkItem(PVOID Context);
NTSTATUS IsoUsb_ResetStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx);
NTSTATUS USBCAMD_GetPortStatus(HwDevExt* pHwDevExt, PULONG PortStatus);
NTSTATUS USBCAMD_EnablePort(HwDevExt* pHwDevExt);
NTSTATUS IsoUsb_RestartIsoStream(HwDevExt* pHwDevExt, StrmEx* pStrmEx);
NTSTATUS IsoUsb_RestartTransfer(HwDevExt* pHwDevExt, StrmEx* pStrmEx, ULONG Index);

// Pool helpers: every block is non-paged and tagged.
inline PVOID ZrAlloc(SIZE_T bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, ZRCAP_POOL_TAG); }
inline void ZrFree(PVOID p) { ExFreePoolWithTag(p, ZRCAP_POOL_TAG); }
