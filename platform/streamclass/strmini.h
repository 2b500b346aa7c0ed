// The stream class interface a stream minidriver is written against: registration data,
// stream request blocks (SRBs) and their commands, stream objects and stream information,
// notifications and the master clock. Implemented by the streamclass library; sc_host.h is the
// host side that plays the operating system and a capture client.
#pragma once

#include "km.h"
#include "ks_video.h"

#define STREAMAPI

typedef enum _SRB_COMMAND {
  // Stream commands.
  SRB_READ_DATA = 0,
  SRB_WRITE_DATA,
  SRB_GET_STREAM_STATE,
  SRB_SET_STREAM_STATE,
  SRB_SET_STREAM_PROPERTY,
  SRB_GET_STREAM_PROPERTY,
  SRB_OPEN_MASTER_CLOCK,
  SRB_INDICATE_MASTER_CLOCK,
  SRB_UNKNOWN_STREAM_COMMAND,
  SRB_SET_STREAM_RATE,
  SRB_PROPOSE_DATA_FORMAT,
  SRB_CLOSE_MASTER_CLOCK,
  SRB_PROPOSE_STREAM_RATE,
  SRB_SET_DATA_FORMAT,
  SRB_GET_DATA_FORMAT,
  SRB_BEGIN_FLUSH,
  SRB_END_FLUSH,
  // Device commands.
  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM,
  SRB_CLOSE_STREAM,
  SRB_OPEN_DEVICE_INSTANCE,
  SRB_CLOSE_DEVICE_INSTANCE,
  SRB_GET_DEVICE_PROPERTY,
  SRB_SET_DEVICE_PROPERTY,
  SRB_INITIALIZE_DEVICE,
  SRB_CHANGE_POWER_STATE,
  SRB_UNINITIALIZE_DEVICE,
  SRB_UNKNOWN_DEVICE_COMMAND,
  SRB_PAGING_OUT_DRIVER,
  SRB_GET_DATA_INTERSECTION,
  SRB_INITIALIZATION_COMPLETE,
  SRB_SURPRISE_REMOVAL,
  SRB_DEVICE_METHOD,
  SRB_STREAM_METHOD,
  SRB_NOTIFY_IDLE_STATE,
} SRB_COMMAND;

// HW_STREAM_REQUEST_BLOCK.Flags
#define SRB_HW_FLAGS_DATA_TRANSFER 0x00000001
#define SRB_HW_FLAGS_STREAM_REQUEST 0x00000002

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum,
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

struct _HW_STREAM_REQUEST_BLOCK;
struct _HW_STREAM_OBJECT;
struct _HW_TIME_CONTEXT;

typedef void(STREAMAPI* PHW_RECEIVE_STREAM_DATA_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef void(STREAMAPI* PHW_RECEIVE_STREAM_CONTROL_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef void(STREAMAPI* PHW_RECEIVE_DEVICE_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef void(STREAMAPI* PHW_CANCEL_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef void(STREAMAPI* PHW_REQUEST_TIMEOUT_HANDLER)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef BOOLEAN(STREAMAPI* PHW_INTERRUPT)(PVOID DeviceExtension);
typedef void(STREAMAPI* PHW_CLOCK_FUNCTION)(struct _HW_TIME_CONTEXT* HwTimeContext);
typedef void(STREAMAPI* PHW_QUERY_CLOCK_ROUTINE)(struct _HW_TIME_CONTEXT* TimeContext);
typedef NTSTATUS(STREAMAPI* PHW_EVENT_ROUTINE)(PVOID EventDescriptor);
typedef void(STREAMAPI* PHW_PRIORITY_ROUTINE)(PVOID Context);
typedef void(STREAMAPI* PHW_TIMER_ROUTINE)(PVOID Context);

typedef enum { TIME_GET_STREAM_TIME, TIME_READ_ONBOARD_CLOCK, TIME_SET_ONBOARD_CLOCK } TIME_FUNCTION;

typedef struct _HW_CLOCK_OBJECT {
  PHW_CLOCK_FUNCTION HwClockFunction;
  ULONG ClockSupportFlags;
  ULONG Reserved[2];
} HW_CLOCK_OBJECT, *PHW_CLOCK_OBJECT;

typedef struct _HW_TIME_CONTEXT {
  PVOID HwDeviceExtension;
  struct _HW_STREAM_OBJECT* HwStreamObject;
  TIME_FUNCTION Function;
  ULONGLONG Time;        // stream time, 100 ns
  ULONGLONG SystemTime;  // system time when the stream time was read, 100 ns
} HW_TIME_CONTEXT, *PHW_TIME_CONTEXT;

typedef struct _HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket;
  ULONG StreamNumber;
  PVOID HwStreamExtension;
  PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
  PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
  HW_CLOCK_OBJECT HwClockObject;
  BOOLEAN Dma;
  BOOLEAN Pio;
  PVOID HwDeviceExtension;
  ULONG StreamHeaderMediaSpecific;  // bytes after each KSSTREAM_HEADER (e.g. a KS_FRAME_INFO)
  ULONG StreamHeaderWorkspace;
  BOOLEAN Allocator;
  PHW_EVENT_ROUTINE HwEventRoutine;
  ULONG Reserved[2];
} HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;

typedef struct _HW_STREAM_HEADER {
  ULONG NumberOfStreams;
  ULONG SizeOfHwStreamInformation;
  ULONG NumDevPropArrayEntries;
  PKSPROPERTY_SET DevicePropertiesArray;
  ULONG NumDevEventArrayEntries;
  PKSEVENT_SET DeviceEventsArray;
  PKSTOPOLOGY Topology;
  PHW_EVENT_ROUTINE DeviceEventRoutine;
  LONG NumDevMethodArrayEntries;
  PKSMETHOD_SET DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;

typedef struct _HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances;
  KSPIN_DATAFLOW DataFlow;
  BOOLEAN DataAccessible;
  ULONG NumberOfFormatArrayEntries;
  PKSDATAFORMAT* StreamFormatsArray;
  PVOID ClassReserved[4];
  ULONG NumStreamPropArrayEntries;
  PKSPROPERTY_SET StreamPropertiesArray;
  ULONG NumStreamEventArrayEntries;
  PKSEVENT_SET StreamEventsArray;
  const GUID* Category;
  const GUID* Name;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  BOOLEAN BridgeStream;
  ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;

// The SRB_GET_STREAM_INFO buffer: the header, then NumberOfStreams information blocks.
typedef struct _HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo;
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;

typedef struct _ACCESS_RANGE {
  LARGE_INTEGER RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef enum _INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5, PNPBus = 15 } INTERFACE_TYPE;
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  PVOID HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  KINTERRUPT_MODE InterruptMode;
  ULONG DmaChannel;
  ULONG NumberOfAccessRanges;
  PACCESS_RANGE AccessRanges;
  ULONG StreamDescriptorSize;  // set by the minidriver: bytes SRB_GET_STREAM_INFO needs
  PIRP Irp;
  PVOID InterruptObject;
  PVOID DmaAdapterObject;
  PDEVICE_OBJECT RealPhysicalDeviceObject;
  ULONG Reserved[1];
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

typedef struct _STREAM_PROPERTY_DESCRIPTOR {
  PKSPROPERTY Property;     // the request, PropertyInputSize bytes
  ULONG PropertySetID;      // index of the set in the minidriver's table
  PVOID PropertyInfo;       // the data buffer, PropertyOutputSize bytes
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;

typedef struct _STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  PKSDATARANGE DataRange;
  PVOID DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;

typedef struct _STREAM_TIME_REFERENCE {
  ULONGLONG CurrentOnboardClockValue;
  LARGE_INTEGER OnboardClockFrequency;
  LARGE_INTEGER CurrentSystemTime;
  ULONG Reserved[2];
} STREAM_TIME_REFERENCE, *PSTREAM_TIME_REFERENCE;

typedef struct _HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;
  PVOID HwDeviceExtension;
  PVOID SRBExtension;  // PerRequestExtensionSize bytes, zero-filled
  union _CommandData {
    PKSSTREAM_HEADER DataBufferArray;  // NumberOfBuffers headers, each of its own Size
    PHW_STREAM_DESCRIPTOR StreamBuffer;
    KSSTATE StreamState;
    PSTREAM_TIME_REFERENCE TimeReference;
    PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;
    PKSDATAFORMAT OpenFormat;
    PPORT_CONFIGURATION_INFORMATION ConfigInfo;
    HANDLE MasterClockHandle;
    DEVICE_POWER_STATE DeviceState;
    PSTREAM_DATA_INTERSECT_INFO IntersectInfo;
    PVOID MethodInfo;
    LONG FilterTypeIndex;
    BOOLEAN Wake;
  } CommandData;
  ULONG NumberOfBuffers;
  ULONG TimeoutCounter;   // seconds left; counted down once per second while outstanding
  ULONG TimeoutOriginal;  // seconds
  struct _HW_STREAM_REQUEST_BLOCK* NextSRB;
  PIRP Irp;
  ULONG Flags;
  PVOID HwInstanceExtension;
  // One field, as in the system's layout: the host reads the buffer size before the call,
  // the minidriver writes the bytes it returned.
  __extension__ union {
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;
  };
  PVOID ScatterGatherBuffer;
  ULONG NumberOfPhysicalPages;
  ULONG NumberOfScatterGatherElements;
  ULONG Reserved[1];
} HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;

typedef struct _HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;
  PHW_INTERRUPT HwInterrupt;
  PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
  PHW_CANCEL_SRB HwCancelPacket;
  PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
  ULONG DeviceExtensionSize;
  ULONG PerRequestExtensionSize;
  ULONG PerStreamExtensionSize;
  ULONG FilterInstanceExtensionSize;
  BOOLEAN BusMasterDMA;
  BOOLEAN Dma24BitAddresses;
  ULONG BufferAlignment;
  BOOLEAN TurnOffSynchronization;
  ULONG DmaBufferSize;
  ULONG NumNameExtensions;
  PWCHAR* NameExtensionArray;
  ULONG Reserved[2];
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

typedef enum _STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
  ReadyForNextDeviceRequest = 1,
  DeviceRequestComplete,
  SignalMultipleDeviceEvents,
  SignalDeviceEvent,
  DeleteDeviceEvent,
  SignalMultipleDeviceInstanceEvents,
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;

typedef enum _STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
  ReadyForNextStreamDataRequest = 1,
  ReadyForNextStreamControlRequest,
  HardwareStarved,
  StreamRequestComplete,
  SignalMultipleStreamEvents,
  SignalStreamEvent,
  DeleteStreamEvent,
  StreamNotificationMaximum,
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;

typedef enum _STREAM_PRIORITY { High, Dispatch, Low, LowToHigh } STREAM_PRIORITY;

// Argument1 and Argument2 are DriverEntry's two arguments.
NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData);
#define StreamClassRegisterMinidriver StreamClassRegisterAdapter

// DeviceRequestComplete takes the SRB; ReadyForNextDeviceRequest nothing more.
void STREAMAPI StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                             PVOID HwDeviceExtension, ...);
// StreamRequestComplete takes the SRB; the ReadyForNext kinds nothing more.
void STREAMAPI StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                             PHW_STREAM_OBJECT StreamObject, ...);

// Reads the master clock now; TimeContext->Function must be TIME_GET_STREAM_TIME.
NTSTATUS STREAMAPI StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext);
// Reads the master clock and hands the result to ClockCallbackRoutine at DISPATCH_LEVEL.
void STREAMAPI StreamClassQueryMasterClock(PHW_STREAM_OBJECT HwStreamObject, HANDLE MasterClockHandle,
                                           TIME_FUNCTION TimeFunction, PHW_QUERY_CLOCK_ROUTINE ClockCallbackRoutine);

// Calls Routine at the given priority: Low = a worker thread at PASSIVE_LEVEL, High and
// Dispatch = DISPATCH_LEVEL, LowToHigh = back at DISPATCH_LEVEL from a Low routine.
void STREAMAPI StreamClassCallAtNewPriority(PHW_STREAM_OBJECT StreamObject, PVOID HwDeviceExtension,
                                            STREAM_PRIORITY Priority, PHW_PRIORITY_ROUTINE PriorityRoutine,
                                            PVOID Context);

// ---- Layouts of what crosses between host and minidriver, as the Windows kernel of each
// width has them.
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBytesToTransfer) ==
              offsetof(HW_STREAM_REQUEST_BLOCK, ActualBytesTransferred));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Status) == 8);
#if defined(__x86_64__)
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 40);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, TimeoutCounter) == 52);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == 72);
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 128);
static_assert(sizeof(HW_STREAM_HEADER) == 72);
static_assert(sizeof(HW_STREAM_INFORMATION) == 136);
static_assert(sizeof(HW_STREAM_DESCRIPTOR) == 208);
static_assert(sizeof(HW_STREAM_OBJECT) == 104);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 96);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, PhysicalDeviceObject) == 24);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges) == 56);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 72);
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 32 && sizeof(STREAM_DATA_INTERSECT_INFO) == 32);
static_assert(sizeof(HW_TIME_CONTEXT) == 40 && sizeof(HW_CLOCK_OBJECT) == 24);
#elif defined(__i386__)
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 24);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, TimeoutCounter) == 32);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == 44);
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 76);
static_assert(sizeof(HW_STREAM_HEADER) == 40);
static_assert(sizeof(HW_STREAM_INFORMATION) == 80);
static_assert(sizeof(HW_STREAM_DESCRIPTOR) == 120);
static_assert(sizeof(HW_STREAM_OBJECT) == 68);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 68);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, PhysicalDeviceObject) == 12);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges) == 40);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 48);
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 20 && sizeof(STREAM_DATA_INTERSECT_INFO) == 16);
// The LONGLONG after the device extension pointer starts on an 8-byte boundary.
static_assert(sizeof(HW_TIME_CONTEXT) == 32 && sizeof(HW_CLOCK_OBJECT) == 16);
#endif
