// Driver entry, adapter initialisation and the dispatch of adapter requests.
#include "zrcap.h"
#include "zrtrace.h"

namespace {

// Fallback firmware date for a failed version request. ReadDeviceVersion turns it into 2000 *
// 10000 + 8 * 100 + 15 = 20000815, so HwInitialize still has a code to compare with its firmware
// thresholds.
constexpr USHORT kDefaultYear = 2000;
constexpr UCHAR kDefaultMonth = 8;
constexpr UCHAR kDefaultDay = 15;

// Finds the open stream a request belongs to through the device's stream table. The result is null
// when the request has no stream object, when its number is outside the table, or when nothing is
// open in that slot. AdapterTimeoutPacket calls this with AdapterSrbLock held, because open and
// close change the slots under that lock.
StrmEx* StreamOfSrb(HwDevExt* pHwDevExt, PHW_STREAM_REQUEST_BLOCK pSrb) {
  if (pSrb->StreamObject == nullptr) return nullptr;
  ULONG n = pSrb->StreamObject->StreamNumber;
  return n < MAX_TESTCAP_STREAMS ? pHwDevExt->pStrmEx[n] : nullptr;
}

// Accepts the reply only when all eight bytes arrived; a short one counts as a failure. Either way
// FwVersionCode ends up set, and this must run before HwInitialize chooses by it how to ask for
// the capabilities.
void ReadDeviceVersion(HwDevExt* pHwDevExt) {
  UCHAR reply[8] = {};
  ULONG got = ISOUSB_ControlVendorCommandWorker(pHwDevExt, VND_READ_DEVICE_VERSION, 0, 0, reply,
                                                sizeof(reply), TRUE);
  if (got == sizeof(reply)) {
    // The year comes low byte first: 0xD1 then 0x07 gives 0x07D1 = 2001.
    pHwDevExt->FwYear = static_cast<USHORT>(reply[0] | (reply[1] << 8));
    pHwDevExt->FwMonth = reply[2];
    pHwDevExt->FwDay = reply[3];
    pHwDevExt->FwBuild = reply[4];
    DbgPrint("Device Version: %d / %d / %d /%d\n", pHwDevExt->FwYear, pHwDevExt->FwMonth,
             pHwDevExt->FwDay, pHwDevExt->FwBuild);
  } else {
    pHwDevExt->FwYear = kDefaultYear;
    pHwDevExt->FwMonth = kDefaultMonth;
    pHwDevExt->FwDay = kDefaultDay;
    pHwDevExt->FwBuild = 0;
    DbgPrint("Get Device Version fail!\n");
  }
  // Packing the date as decimal digits makes codes compare in date order: 2001, 3, 9 becomes
  // 20010309, which is below 20010401. This holds as long as month and day stay under 100.
  pHwDevExt->FwVersionCode = static_cast<ULONG>(pHwDevExt->FwYear) * 10000 +
                             static_cast<ULONG>(pHwDevExt->FwMonth) * 100 + pHwDevExt->FwDay;
}

// Takes count bits of the field starting at bit first, with bit 0 the least significant.
// Bits(0x1400, 10, 6) shifts down to 5 and masks with 63, giving 5. The result is a UCHAR, so a
// count above 8 would lose its upper bits.
UCHAR Bits(ULONGLONG field, int first, int count) {
  return static_cast<UCHAR>((field >> first) & ((1ULL << count) - 1));
}

// Unpacks the eight-byte capability reply into the device extension. It is all or nothing: after a
// short reply the fields keep what they held before.
void ReadDeviceCapabilities(HwDevExt* pHwDevExt) {
  UCHAR reply[8] = {};
  ULONG got = ISOUSB_ControlVendorCommandWorker(pHwDevExt, VND_READ_DEVICE_CAP, 0, 0, reply,
                                                sizeof(reply), TRUE);
  if (got != sizeof(reply)) {
    DbgPrint("Get Device Cap fail!\n");
    return;
  }
  ULONGLONG field = 0;
  // Going from the last byte down leaves reply[0] in bits 0 to 7 and reply[7] in bits 56 to 63.
  // With only reply[1] = 0x14 set the field is 0x1400, so the six bits from bit 10 give Sensor =
  // 5.
  for (int i = 7; i >= 0; --i) field = (field << 8) | reply[i];
  // The fields lie back to back from bit 0 to bit 41, each starting where the one before ends, so
  // changing one width moves every later start. Bits 42 to 63 are not read.
  pHwDevExt->PCB = Bits(field, 0, 6);
  pHwDevExt->LCD = Bits(field, 6, 3);
  pHwDevExt->Subsample = Bits(field, 9, 1);
  pHwDevExt->Sensor = Bits(field, 10, 6);
  pHwDevExt->Switchless = Bits(field, 16, 1);
  pHwDevExt->ContiShot = Bits(field, 17, 1);
  pHwDevExt->CapBit18 = Bits(field, 18, 1);
  pHwDevExt->USBChap9 = Bits(field, 19, 1);
  // The device sends this number less one: a clear bit means 1, a set bit 2. SDRAMCap and FlashCap
  // are stored the same way, so their raw ranges 0 to 15 and 0 to 31 become 1 to 16 and 1 to 32.
  // NumFlash has no such offset and can be 0.
  pHwDevExt->NumSDRAM = static_cast<UCHAR>(Bits(field, 20, 1) + 1);
  pHwDevExt->DRAMType = Bits(field, 21, 1);
  pHwDevExt->SDRAMCap = static_cast<UCHAR>(Bits(field, 22, 4) + 1);
  pHwDevExt->NumFlash = Bits(field, 26, 2);
  pHwDevExt->FlashCap = static_cast<UCHAR>(Bits(field, 28, 5) + 1);
  pHwDevExt->EEPROMCap = Bits(field, 33, 5);
  pHwDevExt->DebugLib = Bits(field, 38, 4);
  DbgPrint("Device Cap: PCB = %d\n", pHwDevExt->PCB);
  DbgPrint("Device Cap: LCD = %d\n", pHwDevExt->LCD);
  DbgPrint("Device Cap: Subsample = %d\n", pHwDevExt->Subsample);
  DbgPrint("Device Cap: Sensor = %d\n", pHwDevExt->Sensor);
  DbgPrint("Device Cap: Switchless = %d\n", pHwDevExt->Switchless);
  DbgPrint("Device Cap: ContiShot = %d\n", pHwDevExt->ContiShot);
  DbgPrint("Device Cap: USBChap9 = %d\n", pHwDevExt->USBChap9);
  DbgPrint("Device Cap: NumSDRAM = %d\n", pHwDevExt->NumSDRAM);
  DbgPrint("Device Cap: DRAMType = %d\n", pHwDevExt->DRAMType);
  DbgPrint("Device Cap: SDRAMCap = %d\n", pHwDevExt->SDRAMCap);
  DbgPrint("Device Cap: NumFlash = %d\n", pHwDevExt->NumFlash);
  DbgPrint("Device Cap: FlashCap = %d\n", pHwDevExt->FlashCap);
  DbgPrint("Device Cap: EEPROMCap = %d\n", pHwDevExt->EEPROMCap);
  DbgPrint("Device Cap: DebugLib = %d\n", pHwDevExt->DebugLib);
}

void LoadPropertyDefaults(HwDevExt* pHwDevExt) {
  // The table is built on every call, so each row picks up the default as it stands at that
  // moment. A further property needs only another row.
  const struct {
    PropertyValue* prop;
    LONG value;
  } table[] = {
      {&pHwDevExt->Brightness, BrightnessDefault},     {&pHwDevExt->Contrast, ContrastDefault},
      {&pHwDevExt->Saturation, SaturationDefault},     {&pHwDevExt->Sharpness, SharpnessDefault},
      {&pHwDevExt->WhiteBalance, WhiteBalanceDefault}, {&pHwDevExt->Gamma, GammaDefault},
      {&pHwDevExt->BacklightComp, BacklightCompDefault}, {&pHwDevExt->Focus, FocusDefault},
      {&pHwDevExt->Zoom, ZoomDefault},                 {&pHwDevExt->Exposure, ExposureDefault},
  };
  for (const auto& entry : table) {
    entry.prop->Value = entry.value;
    entry.prop->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
  }
  // These three are starting values for streams: AdapterOpenStream copies them from the device
  // into each stream it opens.
  pHwDevExt->CompressionKeyFrameRate = 15;
  pHwDevExt->CompressionPFramesPerKeyFrame = 3;
  pHwDevExt->CompressionQuality = 0;
}

// Brings the device up in a fixed order: defaults, USB start, firmware version, then the
// capability request that suits that version, and last the stream queues. The vendor requests need
// the started device, and the format list depends on the sensor they report.
BOOLEAN HwInitialize(PHW_STREAM_REQUEST_BLOCK pSrb) {
  PPORT_CONFIGURATION_INFORMATION ConfigInfo = pSrb->CommandData.ConfigInfo;
  auto* pHwDevExt = static_cast<HwDevExt*>(ConfigInfo->HwDeviceExtension);

  // The camera is reached over USB and uses no I/O or memory ranges, so a configuration that lists
  // some is refused before anything in the extension is set.
  if (ConfigInfo->NumberOfAccessRanges != 0) {
    DbgPrint("Testcap: illegal config info\n");
    pSrb->Status = STATUS_NO_SUCH_DEVICE;
    return FALSE;
  }
  DbgPrint("TestCap: Number of access ranges = %lx\n",
           static_cast<unsigned long>(ConfigInfo->NumberOfAccessRanges));
  DbgPrint("TestCap: Memory Range = %lx\n", 0ul);
  DbgPrint("TestCap: IRQ = %lx\n", static_cast<unsigned long>(ConfigInfo->BusInterruptLevel));
  // The stream class allocates the buffer for SRB_GET_STREAM_INFO from this size.
  // AdapterStreamInfo checks for the same sum, so the two must change together.
  ConfigInfo->StreamDescriptorSize =
      sizeof(HW_STREAM_HEADER) + DRIVER_STREAM_COUNT * sizeof(HW_STREAM_INFORMATION);

  LoadPropertyDefaults(pHwDevExt);

  pHwDevExt->UsbTargetDevice = ConfigInfo->PhysicalDeviceObject;
  DbgPrint("TestCap: Physical Device Object = %lx\n", 0ul);
  pHwDevExt->MaximumTransferSize = USB_MAX_TRANSFER_SIZE;
  pHwDevExt->AdapterState = ADAPTER_INITIALIZING;
  // AdapterTimeoutPacket later uses the interface version kept here to decide whether a timed-out
  // stream gets a reset.
  USBD_VERSION_INFORMATION version = {};
  USBD_GetUSBDIVersion(&version);
  pHwDevExt->UsbdVersion[0] = version.USBDI_Version;
  pHwDevExt->UsbdVersion[1] = version.Supported_USB_Version;

  // A failed start does not end the initialisation. The status is kept and put into the request at
  // the end, after the queues and locks have been set up.
  NTSTATUS startStatus = IsoUsb_StartDevice(pHwDevExt);

  ReadDeviceVersion(pHwDevExt);
  // Firmware dated before the threshold is asked for two bytes, and bit 0 of the first is the
  // control mode. Later firmware is asked for the eight-byte field, and the mode follows from the
  // sensor number.
  if (pHwDevExt->FwVersionCode < FW_LONG_CAPABILITY) {
    UCHAR cap[2] = {};
    if (IsoUsb_GetDeviceCap(pHwDevExt, cap) == 2) {
      pHwDevExt->VideoControlMode = cap[0] & 1;
      DbgPrint("wValue=0x0001, pHwDevExt->VideoControlMode = %d\n",
               static_cast<int>(pHwDevExt->VideoControlMode));
    } else {
      DbgPrint("IsoUsb_GetDeviceCap failed\n");
    }
  } else {
    ReadDeviceCapabilities(pHwDevExt);
    UCHAR sensor = pHwDevExt->Sensor;
    pHwDevExt->VideoControlMode = (sensor == 1 || sensor == 2 || sensor == 13) ? 1 : 0;
    DbgPrint("wValue=0x0000, pHwDevExt->VideoControlMode = %d\n",
             static_cast<int>(pHwDevExt->VideoControlMode));
    // Sensor 2 selects one list, sensors 12 and 13 another; with any other number the list already
    // selected stays, which DriverEntry first sets to Stream0Formats. The call names no device, so
    // the choice is not kept in this extension.
    if (sensor == 2) {
      SelectStream0Formats(svgaStream0Formats);
    } else if (sensor == 12 || sensor == 13) {
      SelectStream0Formats(cifStream0Formats);
    }
  }
  // This has to come after LoadPropertyDefaults, which overwrites every property value in the
  // extension.
  if (pHwDevExt->FwVersionCode >= FW_REGISTER_FIRMWARE) ReadFactoryDefaults(pHwDevExt);

  // An empty list head points to itself, so each head must be initialised before anything is
  // queued or tested on it. All slots are prepared here, whether or not a stream is ever opened in
  // them.
  for (int i = 0; i < MAX_TESTCAP_STREAMS; ++i) {
    InitializeListHead(&pHwDevExt->StreamSrbQueue[i]);
    KeInitializeSpinLock(&pHwDevExt->StreamSrbLock[i]);
    pHwDevExt->StreamSrbCount[i] = 0;
    InitializeListHead(&pHwDevExt->StreamControlQueue[i]);
  }

  DbgPrint("TestCap: Exit, HwInitialize()\n");
  // The request carries the result of the USB start. DispatchAdapterSrb ignores the BOOLEAN, so
  // the status is what the stream class sees.
  pSrb->Status = startStatus;
  pHwDevExt->AdapterState = ADAPTER_INITIALIZED;
  return TRUE;
}

// Takes the device down from the active parts to the passive ones: running transfers, queued
// requests and the format, then the waits for other threads, and only then the descriptors.
// Freeing a descriptor earlier could pull it from under a thread still using it.
BOOLEAN HwUnInitialize(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  DbgPrint("TestCap: HwUnInitialize()\n");
  StrmEx* stream = pHwDevExt->pStrmEx[0];
  // A device removed with its stream still running (the system may not have stopped it first):
  // no transfer, timer or DPC of the stream may outlive the device extension.
  if (stream != nullptr && __atomic_load_n(&stream->IsoStreamStarted, __ATOMIC_ACQUIRE)) {
    IsoUsb_StopIsoStream(pHwDevExt, stream);
  }
  if (stream != nullptr) {
    // Nothing closes a stream after its device is gone: what it holds goes now.
    VideoQueueCancelAllSRBs(stream);
    VideoReplaceFormat(stream, nullptr);
  }
  // The device extension goes once this request completes: no reset may still be on its way,
  // and no thread may still be on its way out of the stream-control entry.
  if (pHwDevExt->AdapterState != ADAPTER_UNINITIALIZED) IsoUsb_WaitForReset(pHwDevExt);
  ZrWaitForCount(&pHwDevExt->ControlLoops, 0);
  if (pHwDevExt->DeviceDescriptor != nullptr) {
    // Each pointer is cleared after its block is freed, so a second pass through here finds
    // nothing to free again.
    ZrFree(pHwDevExt->DeviceDescriptor);
    pHwDevExt->DeviceDescriptor = nullptr;
  }
  if (pHwDevExt->UsbConfigurationDescriptor != nullptr) {
    ZrFree(pHwDevExt->UsbConfigurationDescriptor);
    pHwDevExt->UsbConfigurationDescriptor = nullptr;
  }
  if (pHwDevExt->Interface != nullptr) {
    ZrFree(pHwDevExt->Interface);
    pHwDevExt->Interface = nullptr;
  }
  pHwDevExt->AdapterState = ADAPTER_UNINITIALIZED;
  pSrb->Status = STATUS_SUCCESS;
  return TRUE;
}

// Answers with copies of the shared header and stream description, so changes made to the header
// here stay in the caller's buffer.
void AdapterStreamInfo(PHW_STREAM_REQUEST_BLOCK pSrb) {
  constexpr ULONG needed =
      sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION) * DRIVER_STREAM_COUNT;
  // A buffer too small for both blocks is refused rather than overrun.
  if (pSrb->NumberOfBytesToTransfer < needed) {
    pSrb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  PHW_STREAM_HEADER header = &pSrb->CommandData.StreamBuffer->StreamHeader;
  PHW_STREAM_INFORMATION info = &pSrb->CommandData.StreamBuffer->StreamInfo;
  *header = StreamHeader;
  // The property table is constant, but the stream class declares this field as a pointer to
  // non-const data, hence the cast.
  header->DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(AdapterPropertyTable);
  header->NumDevPropArrayEntries = NUMBER_OF_ADAPTER_PROPERTY_SETS;
  *info = Streams0Info;
}

// Prepares the stream extension fully before recording it in the device, since callbacks may use
// it from then on. Each refusal leaves the stream table and the instance count as they were before
// the call.
void AdapterOpenStream(PHW_STREAM_REQUEST_BLOCK pSrb) {
  PHW_STREAM_OBJECT pStrmObj = pSrb->StreamObject;
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  auto* pStrmEx = static_cast<StrmEx*>(pStrmObj->HwStreamExtension);
  ULONG StreamNumber = pStrmObj->StreamNumber;

  // Nothing from an earlier use of this memory may remain, so the clearing precedes every other
  // write to the extension.
  RtlZeroMemory(pStrmEx, sizeof(StrmEx));
  DbgPrint("TestCap: ------- ADAPTEROPENSTREAM ------- StreamNumber=%d\n",
           static_cast<int>(StreamNumber));
  // Only stream 0 can be opened. The instance count is compared before the format is looked at:
  // with one possible instance and one already open, the request is refused here.
  if (StreamNumber != 0 ||
      pHwDevExt->ActualInstances[0] >= static_cast<LONG>(Streams0Info.NumberOfPossibleInstances) ||
      !AdapterVerifyFormat(pSrb->CommandData.OpenFormat, static_cast<int>(StreamNumber))) {
    pSrb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  pStrmEx->pHwDevExt = pHwDevExt;
  pStrmEx->pStreamObject = pStrmObj;
  // Whatever becomes of a stream start, the recovery and stop paths find their events.
  KeInitializeEvent(&pStrmEx->AllIrpsDoneEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pStrmEx->ResetEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&pStrmEx->StopEvent, NotificationEvent, FALSE);
  KeInitializeSpinLock(&pStrmEx->FrameLock);
  IsoUsb_InitializeFrameDelivery(pStrmEx);
  // No status is set on this path, so the request goes back with whatever VideoSetFormat left in
  // it.
  if (!VideoSetFormat(pSrb)) return;

  ASSERT(pHwDevExt->pStrmEx[StreamNumber] == nullptr);
  // These fields tell the stream class where to send the stream's data and control requests and
  // which services the stream uses.
  pStrmObj->ReceiveDataPacket = Stream0ObjectTemplate.ReceiveDataPacket;
  pStrmObj->ReceiveControlPacket = Stream0ObjectTemplate.ReceiveControlPacket;
  pStrmObj->Dma = Stream0ObjectTemplate.Dma;
  pStrmObj->Pio = Stream0ObjectTemplate.Pio;
  pStrmObj->StreamHeaderMediaSpecific = Stream0ObjectTemplate.StreamHeaderMediaSpecific;
  pStrmObj->StreamHeaderWorkspace = Stream0ObjectTemplate.StreamHeaderWorkspace;
  pStrmObj->HwClockObject = Stream0ObjectTemplate.HwClockObject;
  {
    // Cancel and time-out callbacks look the stream up under this lock.
    KIRQL irql;
    KeAcquireSpinLock(&pHwDevExt->AdapterSrbLock, &irql);
    // The slot and the count change together under the lock, so no callback sees one without the
    // other. The events, the frame lock and the format are ready by now, because a time-out may
    // find the stream as soon as the lock is released.
    pHwDevExt->pStrmEx[StreamNumber] = pStrmEx;
    pHwDevExt->ActualInstances[StreamNumber]++;
    KeReleaseSpinLock(&pHwDevExt->AdapterSrbLock, irql);
  }

  // The stream works from its own copies; a later change to the device's values does not reach
  // them by itself.
  pStrmEx->CompressionKeyFrameRate = pHwDevExt->CompressionKeyFrameRate;
  pStrmEx->CompressionPFramesPerKeyFrame = pHwDevExt->CompressionPFramesPerKeyFrame;
  pStrmEx->CompressionQuality = pHwDevExt->CompressionQuality;
  pStrmEx->VideoControlMode = pHwDevExt->VideoControlMode;

  NTSTATUS ntStatus = IsoUsb_PrepareStream(pHwDevExt);
  if (!NT_SUCCESS(ntStatus)) {
    DbgPrint("TestCap: IsoUsb_PrepareStream() fail\n");
    // A failed open is never closed by the stream class: nothing of it may stay recorded.
    KIRQL irql;
    KeAcquireSpinLock(&pHwDevExt->AdapterSrbLock, &irql);
    // The record goes first, so no callback can find the stream while its USB resources and format
    // are being released below.
    pHwDevExt->pStrmEx[StreamNumber] = nullptr;
    pHwDevExt->ActualInstances[StreamNumber]--;
    KeReleaseSpinLock(&pHwDevExt->AdapterSrbLock, irql);
    IsoUsb_UnPrepareStream(pHwDevExt);
    VideoReplaceFormat(pStrmEx, nullptr);
    pSrb->Status = ntStatus;
    return;
  }
  pStrmEx->IsoStreamStarted = FALSE;
  DbgPrint("TestCap: AdapterOpenStream Exit\n");
}

// Cancels what is queued, removes the stream from the table, stops its transfers, waits for a
// reset, and only then releases what the stream holds. Releasing sooner would leave a transfer or
// the reset working on freed data.
void AdapterCloseStream(PHW_STREAM_REQUEST_BLOCK pSrb) {
  PHW_STREAM_OBJECT pStrmObj = pSrb->StreamObject;
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  auto* pStrmEx = static_cast<StrmEx*>(pStrmObj->HwStreamExtension);
  ULONG StreamNumber = pStrmObj->StreamNumber;
  DbgPrint("TestCap: -------- ADAPTERCLOSESTREAM ------ StreamNumber=%d\n",
           static_cast<int>(StreamNumber));
  // Only the extension recorded at open may be closed. The range test stands first because it
  // guards the index in the second one.
  if (StreamNumber >= MAX_TESTCAP_STREAMS || pHwDevExt->pStrmEx[StreamNumber] != pStrmEx) {
    // A negated string literal is always false, so reaching this line fails the assertion wherever
    // assertions are compiled in, and the text shows in the message.
    ASSERT(!"pHwDevExt->pStrmEx [StreamNumber] != 0");
    pSrb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  if (VideoQueueCancelAllSRBs(pStrmEx) != 0) {
    DbgPrint("TestCap: Outstanding SRBs at stream close!!!\n");
  }
  {
    KIRQL irql;
    KeAcquireSpinLock(&pHwDevExt->AdapterSrbLock, &irql);
    // Once this lock is released, cancel and time-out callbacks no longer find the stream, and one
    // that was already using it under the lock has finished.
    pHwDevExt->ActualInstances[StreamNumber]--;
    pHwDevExt->pStrmEx[StreamNumber] = nullptr;
    KeReleaseSpinLock(&pHwDevExt->AdapterSrbLock, irql);
  }
  // The reset work item writes the flag on its own thread.
  if (__atomic_load_n(&pStrmEx->IsoStreamStarted, __ATOMIC_ACQUIRE)) IsoUsb_StopIsoStream(pHwDevExt, pStrmEx);
  // A reset asked for before the stop may still run; the stream goes away once it has.
  IsoUsb_WaitForReset(pHwDevExt);
  IsoUsb_UnPrepareStream(pHwDevExt);
  VideoReplaceFormat(pStrmEx, nullptr);
  // This flag belongs to the device, so it would otherwise carry over into the next open.
  pHwDevExt->CameraUnplugged = FALSE;
  // AdapterTimeoutPacket reads the state with an interlocked operation, so it is written with one
  // too.
  InterlockedExchange(&pStrmEx->KSState, KSSTATE_STOP);
  pStrmEx->hMasterClock = nullptr;
}

// Only records the new power state; the request succeeds through the status set before dispatch.
void AdapterPowerState(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  pHwDevExt->DevicePowerState = static_cast<ULONG>(pSrb->CommandData.DeviceState);
}

// Runs one request to its end on the caller's thread. Handlers report through pSrb->Status, which
// AdapterReceivePacket has preset to success, so a case that only traces succeeds. Nothing is
// completed here; the caller does that.
void DispatchAdapterSrb(PHW_STREAM_REQUEST_BLOCK pSrb) {
  switch (pSrb->Command) {
    case SRB_INITIALIZE_DEVICE:
      DbgPrint("Testcap: HwInitialize()\n");
      HwInitialize(pSrb);
      break;
    case SRB_UNINITIALIZE_DEVICE:
      DbgPrint("------------->>SRB_UNINITIALIZE_DEVICE\n");
      HwUnInitialize(pSrb);
      break;
    case SRB_OPEN_STREAM:
      DbgPrint("------------->>SRB_OPEN_STREAM\n");
      AdapterOpenStream(pSrb);
      break;
    case SRB_CLOSE_STREAM:
      DbgPrint("------------->>SRB_CLOSE_STREAM\n");
      AdapterCloseStream(pSrb);
      break;
    case SRB_GET_STREAM_INFO:
      DbgPrint("------------->>SRB_GET_STREAM_INFO\n");
      AdapterStreamInfo(pSrb);
      break;
    case SRB_GET_DATA_INTERSECTION:
      AdapterFormatFromRange(pSrb);
      break;
    case SRB_GET_DEVICE_PROPERTY:
      AdapterGetProperty(pSrb);
      break;
    case SRB_SET_DEVICE_PROPERTY:
      AdapterSetProperty(pSrb);
      break;
    case SRB_CHANGE_POWER_STATE:
      DbgPrint("'Testcap: Receiving SRB_CHANGE_POWER_STATE ------ SRB=%x\n", 0u);
      AdapterPowerState(pSrb);
      break;
    case SRB_PAGING_OUT_DRIVER:
      DbgPrint("'Testcap: Receiving SRB_PAGING_OUT_DRIVER -- SRB=%x\n", 0u);
      break;
    case SRB_INITIALIZATION_COMPLETE:
      DbgPrint("'Testcap: Receiving SRB_INITIALIZATION_COMPLETE-- SRB=%x\n", 0u);
      break;
    case SRB_OPEN_DEVICE_INSTANCE:
    case SRB_CLOSE_DEVICE_INSTANCE:
    default:
      pSrb->Status = STATUS_NOT_IMPLEMENTED;
      break;
  }
}

}  // namespace

// Sets the driver-wide defaults before registering, because the stream class may deliver the first
// request once it knows the entry points. The registration status is the result of the load.
extern "C" NTSTATUS DriverEntry(PVOID Context1, PVOID Context2) {
  DbgPrint("ZRCap 1.08.09: DriverEntry\n");
  // A load starts from the compiled defaults and the default format list.
  ResetPropertyDefaults();
  SelectStream0Formats(Stream0Formats);

  HW_INITIALIZATION_DATA HwInitData;
  RtlZeroMemory(&HwInitData, sizeof(HwInitData));
  HwInitData.HwInitializationDataSize = sizeof(HwInitData);
  HwInitData.HwInterrupt = nullptr;
  HwInitData.HwReceivePacket = AdapterReceivePacket;
  HwInitData.HwCancelPacket = AdapterCancelPacket;
  HwInitData.HwRequestTimeoutHandler = AdapterTimeoutPacket;
  HwInitData.DeviceExtensionSize = sizeof(HwDevExt);
  // Every request comes with room for a SrbExt, which AddToListIfBusy uses as its list entry.
  HwInitData.PerRequestExtensionSize = sizeof(SrbExt);
  HwInitData.PerStreamExtensionSize = sizeof(StrmEx);
  HwInitData.FilterInstanceExtensionSize = 0;
  HwInitData.BusMasterDMA = FALSE;
  HwInitData.Dma24BitAddresses = FALSE;
  HwInitData.BufferAlignment = 3;
  // The stream class then does not serialise its calls into the driver, so the busy flag, the
  // queue and the spin locks have to do it.
  HwInitData.TurnOffSynchronization = TRUE;
  HwInitData.DmaBufferSize = 0;
  NTSTATUS ntStatus = StreamClassRegisterAdapter(Context1, Context2, &HwInitData);
  DbgPrint("Testcap: StreamClassRegisterAdapter = %x\n", ntStatus);
  return ntStatus;
}

// Tests and sets the busy flag in one step under the lock, so only one caller can get FALSE and
// with it the duty to process requests. TRUE means the request is queued and now belongs to
// whoever is processing.
BOOLEAN AddToListIfBusy(PHW_STREAM_REQUEST_BLOCK pSrb, KSPIN_LOCK* lock, BOOLEAN* busy,
                        LIST_ENTRY* queue) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  if (*busy) {
    // The list entry lives in the request's own extension, so queueing allocates nothing and
    // cannot fail. The back pointer lets RemoveFromListIfAvailable get from the entry to the
    // request.
    auto* ext = static_cast<SrbExt*>(pSrb->SRBExtension);
    ext->pSrb = pSrb;
    InsertTailList(queue, &ext->ListEntry);
    KeReleaseSpinLock(lock, irql);
    return TRUE;
  }
  *busy = TRUE;
  KeReleaseSpinLock(lock, irql);
  return FALSE;
}

// Takes the oldest waiting request, or clears the busy flag when there is none. Both happen under
// the lock AddToListIfBusy takes; otherwise a request queued between the empty test and the
// clearing would wait with nobody to process it.
BOOLEAN RemoveFromListIfAvailable(PHW_STREAM_REQUEST_BLOCK* pSrb, KSPIN_LOCK* lock,
                                  BOOLEAN* busy, LIST_ENTRY* queue) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  if (IsListEmpty(queue)) {
    *busy = FALSE;
    KeReleaseSpinLock(lock, irql);
    return FALSE;
  }
  // The busy flag stays set, because the caller goes straight on with this request.
  PLIST_ENTRY entry = RemoveHeadList(queue);
  KeReleaseSpinLock(lock, irql);
  *pSrb = CONTAINING_RECORD(entry, SrbExt, ListEntry)->pSrb;
  return TRUE;
}

// Hands the request back to the stream class, so pSrb must not be touched after this call.
void CompleteDeviceSRB(PHW_STREAM_REQUEST_BLOCK pSrb) {
  StreamClassDeviceNotification(DeviceRequestComplete, pSrb->HwDeviceExtension, pSrb);
}

// Counterpart of CompleteDeviceSRB for requests sent to a stream, with the same rule about pSrb.
void CompleteStreamSRB(PHW_STREAM_REQUEST_BLOCK pSrb) {
  StreamClassStreamNotification(StreamRequestComplete, pSrb->StreamObject, pSrb);
}

// Handles adapter requests one at a time without a thread of its own. If B arrives while A is
// being handled, B is queued and its call returns at once; the call that brought A completes A,
// takes B from the queue and handles it too. When the queue is empty the busy flag is cleared and
// the loop ends.
void STREAMAPI AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  if (!pHwDevExt->AdapterQueueReady) {
    // The stream class sends nothing else before its first request has been answered.
    InitializeListHead(&pHwDevExt->AdapterSrbQueue);
    KeInitializeSpinLock(&pHwDevExt->AdapterSrbLock);
    pHwDevExt->AdapterQueueReady = TRUE;
    pHwDevExt->AdapterSrbBusy = FALSE;
  }
  if (AddToListIfBusy(pSrb, &pHwDevExt->AdapterSrbLock, &pHwDevExt->AdapterSrbBusy,
                      &pHwDevExt->AdapterSrbQueue)) {
    return;
  }
  for (;;) {
    // Set anew for each request, including those from the queue, since handlers write a status
    // mainly when something differs from success.
    pSrb->Status = STATUS_SUCCESS;
    DispatchAdapterSrb(pSrb);
    // Completed while still busy, so a sender's next request cannot overtake this one. Only an
    // uninitialisation looks at the queue first: once it completes, the device extension is the
    // system's to free.
    PHW_STREAM_REQUEST_BLOCK next = nullptr;
    bool more = false;
    if (pSrb->Command == SRB_UNINITIALIZE_DEVICE) {
      // The lock and the queue lie in the device extension, so they must be used before the
      // completion that lets it go.
      more = RemoveFromListIfAvailable(&next, &pHwDevExt->AdapterSrbLock, &pHwDevExt->AdapterSrbBusy,
                                       &pHwDevExt->AdapterSrbQueue);
      CompleteDeviceSRB(pSrb);
    } else {
      CompleteDeviceSRB(pSrb);
      more = RemoveFromListIfAvailable(&next, &pHwDevExt->AdapterSrbLock, &pHwDevExt->AdapterSrbBusy,
                                       &pHwDevExt->AdapterSrbQueue);
    }
    if (!more) return;
    pSrb = next;
  }
}

// Searches only the video queue of stream 0. A request waiting in the adapter queue is left there
// and handled in its turn.
void STREAMAPI AdapterCancelPacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  DbgPrint("TestCap: AdapterCancelPacket()\n");
  // Before the first adapter request the lock taken below has not been initialised.
  if (!pHwDevExt->AdapterQueueReady) return;
  // Held across the search so that a close cannot free the stream under us.
  KIRQL irql;
  KeAcquireSpinLock(&pHwDevExt->AdapterSrbLock, &irql);
  StrmEx* stream = pHwDevExt->pStrmEx[0];
  if (stream != nullptr) {
    BOOLEAN found = VideoQueueCancelOneSRB(stream, pSrb);
    DbgPrint("TestCap: Cancelling SRB %8x Succeeded=%d\n", 0u, static_cast<int>(found));
  }
  KeReleaseSpinLock(&pHwDevExt->AdapterSrbLock, irql);
}

// Asks for a reset when a running stream's request times out on an older USB interface. The
// request itself is not completed here; only its counter is renewed.
void STREAMAPI AdapterTimeoutPacket(PHW_STREAM_REQUEST_BLOCK pSrb) {
  auto* pHwDevExt = static_cast<HwDevExt*>(pSrb->HwDeviceExtension);
  DbgPrint("AdapterTimeoutPacket(): Timeout    Adapter SRB %8x\n", 0u);
  if ((pSrb->Flags & SRB_HW_FLAGS_STREAM_REQUEST) && pHwDevExt->AdapterQueueReady) {
    KIRQL irql;
    KeAcquireSpinLock(&pHwDevExt->AdapterSrbLock, &irql);
    StrmEx* stream = StreamOfSrb(pHwDevExt, pSrb);
    // Exchanging 0 for 0 never changes the state, so this is an atomic read. Anything but a
    // running stream on an initialised adapter is left alone.
    bool running = pHwDevExt->AdapterState == ADAPTER_INITIALIZED && stream != nullptr &&
                   InterlockedCompareExchange(&stream->KSState, 0, 0) == KSSTATE_RUN;
    if (running) {
      DbgPrint("SRB %x Timed out \n", 0u);
      // Versions up to and including 0x200 get the reset; 0x300, for example, only leaves a trace
      // message.
      if (pHwDevExt->UsbdVersion[0] <= 0x200) {
        DbgPrint("AdapterTimeoutPacket(): OS <= WIN98 SE\n");
        // This runs with AdapterSrbLock held and at raised IRQL, so the call must neither wait nor
        // take that lock again. Holding it keeps a close from removing the stream meanwhile.
        IsoUsb_ProcessResetRequest(pHwDevExt, stream);
      } else {
        DbgPrint("AdapterTimeoutPacket(): OS > WIN98 SE, so do nothing\n");
      }
    }
    KeReleaseSpinLock(&pHwDevExt->AdapterSrbLock, irql);
  }
  // The request stays pending and times out again after its full period.
  pSrb->TimeoutCounter = pSrb->TimeoutOriginal;
}
