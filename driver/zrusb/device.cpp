// Device start, configuration, alternate settings and the video/still mode switch.
#include <algorithm>
#include <cstddef>

#include "zrcap.h"
#include "zrtrace.h"

// Brings the camera from start to a configured state and later moves it between video mode and
// still mode. Start reads the device descriptor, then the full configuration descriptor, selects
// that configuration and keeps a pool copy of the interface information the USB stack returns.
// That copy in HwDevExt is also the request template for later alternate settings, so without a
// successful configuration the bandwidth routines answer STATUS_DEVICE_DATA_ERROR. Preparing and
// unpreparing a stream hold DevMutex over both the mode command and the setting change, while the
// select and bandwidth routines below them do not take it.
ULONG gStreamRunning = 0;
ULONG gTriggerEvent = 0;

namespace {

// The fixed size of a standard USB device descriptor; a shorter reply is rejected at start.
constexpr ULONG kDeviceDescriptorBytes = 18;
constexpr int kMaxDescriptorReads = 4;  // a camera changing its total length keeps us no longer

// Bytes of an interface information block for `pipes` pipes.
ULONG InterfaceInfoBytes(ULONG pipes) {
  // Counts from the offset of Pipes and not from sizeof, because the structure already declares
  // one pipe. With 0 pipes the result is the bare header.
  return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                            pipes * sizeof(USBD_PIPE_INFORMATION));
}

// An interface information block returned by the stack is only copied when its own length
// covers its pipes and stays inside the block it came in.
bool InterfaceInfoLooksSane(const USBD_INTERFACE_INFORMATION* info, ULONG room) {
  // Both tests are needed: the first keeps loops over NumberOfPipes inside Length, the second
  // keeps the copy of Length bytes inside the URB.
  return info->Length >= InterfaceInfoBytes(info->NumberOfPipes) && info->Length <= room;
}

// MaximumTransferSize and PipeFlags are inputs of a select request, so they have to be filled in
// before the URB is sent. NumberOfPipes must already be valid and the block must have room for
// that many pipes.
void PreparePipes(PUSBD_INTERFACE_INFORMATION info) {
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    info->Pipes[i].MaximumTransferSize = USB_MAX_TRANSFER_SIZE;
    info->Pipes[i].PipeFlags = 0;
  }
}

// Keeps a copy of `info` as the device's interface information, replacing the old copy.
NTSTATUS KeepInterfaceCopy(HwDevExt* pHwDevExt, const USBD_INTERFACE_INFORMATION* info) {
  // The new block is allocated and filled before the old one is freed, so when memory runs out the
  // previous copy stays in force. After a success, pointers into the old copy, including pointers
  // to its pipes, are dangling and must be fetched again from pHwDevExt->Interface.
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ZrAlloc(info->Length));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, info, info->Length);
  if (pHwDevExt->Interface != nullptr) ZrFree(pHwDevExt->Interface);
  pHwDevExt->Interface = copy;
  return STATUS_SUCCESS;
}

// Sends set-video-mode or set-still-mode, repeating after `delayMs` while the camera is busy.
NTSTATUS SendModeCommand(HwDevExt* pHwDevExt, UCHAR request, LONG delayMs, PUCHAR reply, PULONG got,
                         PULONG retries) {
  // Value and index are both 0. The reply buffer must hold SET_MODE_IN_BYTES bytes, and the caller
  // checks the received count and the status byte itself, since success here only means that the
  // camera stopped being busy.
  return IsoUsb_VendorReadWhileBusy(pHwDevExt, request, 0, 0, reply, SET_MODE_IN_BYTES, delayMs, got, retries);
}

}  // namespace

// Sets up the locks, reads the device descriptor and configures the camera. The result is that of
// the configuration step, unless memory ran out before it.
NTSTATUS IsoUsb_StartDevice(HwDevExt* pHwDevExt) {
  IsoUsb_KdPrint(2, ("enter IsoUsb_StartDevice\n"));
  KeInitializeSemaphore(&pHwDevExt->UsbCallLock, 1, 1);
  // The device lock exists whatever happens below: stream open and close wait for it even
  // when the camera could not be configured.
  KeInitializeSemaphore(&pHwDevExt->DevMutex, 1, 1);
  pHwDevExt->ResetCount = -1;
  pHwDevExt->CameraUnplugged = FALSE;

  NTSTATUS ntStatus = STATUS_SUCCESS;
  auto* urb = static_cast<PURB>(ZrAlloc(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (urb == nullptr) {
    IsoUsb_KdPrint(1, ("IsoUsb_StartDevice() FAILED ExAllocatePool() for URB\n"));
    ntStatus = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    auto* desc = static_cast<PUSB_DEVICE_DESCRIPTOR>(ZrAlloc(kDeviceDescriptorBytes));
    if (desc == nullptr) {
      IsoUsb_KdPrint(1, ("IsoUsb_StartDevice() FAILED ExAllocatePool() for deviceDescriptor\n"));
      ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(desc, kDeviceDescriptorBytes);
      RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
      UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                   USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, desc, nullptr,
                                   kDeviceDescriptorBytes, nullptr);
      ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
      // The stack writes the number of bytes really transferred back into TransferBufferLength, so
      // a successful call can still have delivered fewer than 18 bytes.
      if (NT_SUCCESS(ntStatus) &&
          urb->UrbControlDescriptorRequest.TransferBufferLength < kDeviceDescriptorBytes) {
        ntStatus = STATUS_DEVICE_DATA_ERROR;  // a short descriptor is no descriptor
      }
      if (NT_SUCCESS(ntStatus)) {
        if (pHwDevExt->DeviceDescriptor != nullptr) ZrFree(pHwDevExt->DeviceDescriptor);
        // Ownership of the block passes to the device extension here; on the failure path it is
        // freed instead, and an earlier descriptor stays as it was.
        pHwDevExt->DeviceDescriptor = desc;
        IsoUsb_KdPrint(3, ("Device Descriptor = %x, len %x\n", 0u,
                           static_cast<unsigned>(desc->bLength)));
        IsoUsb_KdPrint(3, ("I82930 Device Descriptor:\n"));
        IsoUsb_KdPrint(3, ("idVendor 0x%x\n", static_cast<unsigned>(desc->idVendor)));
        IsoUsb_KdPrint(3, ("idProduct 0x%x\n", static_cast<unsigned>(desc->idProduct)));
      } else {
        IsoUsb_KdPrint(1, ("IsoUsb_StartDevice() FAILED IsoUsb_CallUSBD(DeviceObject, urb)\n"));
        ZrFree(desc);
      }
    }
    ZrFree(urb);
  }

  // A failed descriptor read does not end the start: configuration is tried anyway and its status
  // replaces the earlier one. DeviceDescriptor may therefore be null on a started device, which is
  // why IsoUsb_UnPrepareStream tests it. Only a lack of resources skips configuration.
  if (ntStatus != STATUS_INSUFFICIENT_RESOURCES) {
    ntStatus = IsoUsb_ConfigureDevice(pHwDevExt);
    if (NT_SUCCESS(ntStatus)) {
      pHwDevExt->DeviceStarted = TRUE;
    } else {
      IsoUsb_KdPrint(1, ("IsoUsb_StartDevice IsoUsb_ConfigureDevice() FAILURE (%x)\n", ntStatus));
    }
  }

  // Cleared in memory and in the registry whether or not the start succeeded.
  gStreamRunning = 0;
  IsoUsb_SetRegistryDword(ZRCAP_PARAMETERS_PATH, L"StreamRunning", &gStreamRunning);
  IsoUsb_KdPrint(2, ("exit IsoUsb_StartDevice (%x)\n", ntStatus));
  return ntStatus;
}

NTSTATUS IsoUsb_ConfigureDevice(HwDevExt* pHwDevExt) {
  IsoUsb_KdPrint(2, ("enter IsoUsb_ConfigureDevice\n"));
  ASSERT(pHwDevExt->UsbConfigurationDescriptor == nullptr);
  if (pHwDevExt->UsbConfigurationDescriptor != nullptr) {
    // A second start keeps no stale copy.
    ZrFree(pHwDevExt->UsbConfigurationDescriptor);
    pHwDevExt->UsbConfigurationDescriptor = nullptr;
  }

  auto* urb = static_cast<PURB>(ZrAlloc(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  NTSTATUS ntStatus = STATUS_SUCCESS;
  // The total length is not known before the first read, so that read uses a fixed guess. If the
  // descriptor announces more, it is read again with exactly the announced size: a total of 600
  // fails the 521-byte round and fits the second one. The size grows with each repeat.
  ULONG size = CONFIG_DESCRIPTOR_FIRST_READ;
  PUSB_CONFIGURATION_DESCRIPTOR config = nullptr;
  ULONG got = 0;
  for (int attempt = 0;; ++attempt) {
    config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ZrAlloc(size));
    if (config == nullptr) {
      ntStatus = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    RtlZeroMemory(config, size);
    // The same URB serves each round and the stack writes results into it, so it is cleared and
    // built anew.
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr, size,
                                 nullptr);
    ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
    got = NT_SUCCESS(ntStatus) ? urb->UrbControlDescriptorRequest.TransferBufferLength : 0;
    // The order of the tests matters: wTotalLength is looked at only once at least a whole
    // descriptor header has arrived. The minimum of 9 bytes also keeps the subtraction of 9
    // further down from wrapping around.
    if (got == 0 || got < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      // A failure from the USB stack keeps its own status; only a reply that arrived but is
      // unusable becomes a data error.
      if (NT_SUCCESS(ntStatus)) ntStatus = STATUS_DEVICE_DATA_ERROR;
      ZrFree(config);
      config = nullptr;
      break;
    }
    if (size >= config->wTotalLength) break;
    size = config->wTotalLength;
    ZrFree(config);
    config = nullptr;
    // Attempts count from 0, so the fourth read that is still too small ends the loop. config is
    // null by then, which the code after the loop takes as the sign of failure.
    if (attempt + 1 >= kMaxDescriptorReads) {
      ntStatus = STATUS_DEVICE_DATA_ERROR;
      break;
    }
  }
  ZrFree(urb);
  if (config == nullptr) {
    IsoUsb_KdPrint(2, ("exit IsoUsb_ConfigureDevice (%x)\n", ntStatus));
    return ntStatus;
  }
  // Only what the camera sent is parsed.
  if (got < config->wTotalLength) config->wTotalLength = static_cast<USHORT>(got);
  // The device extension owns the descriptor from here on, and keeps it even if selecting the
  // interface fails below.
  pHwDevExt->UsbConfigurationDescriptor = config;
  IsoUsb_KdPrint(3, ("IsoUsb_CallUSBD() Configuration Descriptor = %x, len %x\n", 0u,
                     static_cast<unsigned>(config->wTotalLength)));

  ULONG total = config->wTotalLength;
  ULONG alt = 0;
  if (config->bNumInterfaces == 1) {
    // An alternate setting with one endpoint takes 9 bytes of interface descriptor and 7 of
    // endpoint descriptor, 16 in all, after the 9-byte configuration header. A total of 137 gives
    // (137 - 9) / 16 = 8 settings.
    alt = (total - 9) / 16;
    IsoUsb_KdPrint(3, ("one interface, NumAltSettings = %d\n", static_cast<int>(alt)));
  } else if (config->bNumInterfaces == 2) {
    // The other interface is counted as one more 16-byte group, so 25 bytes come off first: 153
    // gives 8. A total below 25 gives 0 instead of wrapping around.
    alt = total >= 25 ? (total - 25) / 16 : 0;
    IsoUsb_KdPrint(3, ("two interfaces, NumAltSettings = %d\n", static_cast<int>(alt)));
  }
  // Capped because the field is one byte. Any other number of interfaces leaves 0 here, and
  // IsoUsb_AllocateBandwidth then tries setting 0 only.
  pHwDevExt->NumAltSettings = static_cast<UCHAR>(std::min<ULONG>(alt, 255));

  ntStatus = IsoUsb_SelectInterface(pHwDevExt, config);
  IsoUsb_KdPrint(2, ("exit IsoUsb_ConfigureDevice (%x)\n", ntStatus));
  return ntStatus;
}

NTSTATUS IsoUsb_SelectInterface(HwDevExt* pHwDevExt, PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc) {
  USHORT siz = 0;
  // The library allocates this URB and reports its size in siz. It does not come from ZrAlloc, so
  // it is released with ExFreePool and not with ZrFree.
  PURB urb = USBD_CreateConfigurationRequest(ConfigDesc, &siz);
  if (urb == nullptr) {
    IsoUsb_KdPrint(1, ("IsoUsb_SelectInterface() USBD_CreateConfigurationRequest() failed\n"
                       "  returning STATUS_INSUFFICIENT_RESOURCES\n"));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The -1 arguments match any interface. The result is only tested: it shows that the descriptor
  // holds at least one interface before the request is sent.
  PUSB_INTERFACE_DESCRIPTOR found =
      USBD_ParseConfigurationDescriptorEx(ConfigDesc, ConfigDesc, -1, -1, -1, -1, -1);
  if (found == nullptr) {
    IsoUsb_KdPrint(1, ("IsoUsb_SelectInterface() ParseConfigurationDescriptorEx() failed\n"
                       "  returning STATUS_INSUFFICIENT_RESOURCES\n"));
    ExFreePool(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // Only the first interface block of the request is prepared here and kept afterwards.
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
  PreparePipes(info);
  NTSTATUS ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
  if (NT_SUCCESS(ntStatus)) {
    pHwDevExt->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The bytes from the interface block to the end of the URB: were the URB 100 bytes long and
    // the block 40 bytes in, room would be 60.
    ULONG room = siz - static_cast<ULONG>(reinterpret_cast<PUCHAR>(info) -
                                          reinterpret_cast<PUCHAR>(urb));
    if (!InterfaceInfoLooksSane(info, room)) {
      ntStatus = STATUS_DEVICE_DATA_ERROR;
    } else {
      ntStatus = KeepInterfaceCopy(pHwDevExt, info);
    }
    if (NT_SUCCESS(ntStatus)) {
      PUSBD_INTERFACE_INFORMATION copy = pHwDevExt->Interface;
      IsoUsb_KdPrint(3, ("NumberOfPipes 0x%x\n", static_cast<unsigned>(copy->NumberOfPipes)));
      IsoUsb_KdPrint(3, ("Alt Setting 0x%x\n", static_cast<unsigned>(copy->AlternateSetting)));
      for (ULONG i = 0; i < copy->NumberOfPipes; ++i) {
        IsoUsb_KdPrint(3, ("MaxPacketSize 0x%x\n",
                           static_cast<unsigned>(copy->Pipes[i].MaximumPacketSize)));
      }
    }
  }
  ExFreePool(urb);
  IsoUsb_KdPrint(2, ("exit IsoUsb_SelectInterface (%x)\n", ntStatus));
  return ntStatus;
}

// The caller names the wanted setting in Interface->AlternateSetting. Interface may be the
// device's own copy, because it is duplicated into the URB before that copy can be replaced.
NTSTATUS IsoUsb_SelectAlternateInterface(HwDevExt* pHwDevExt,
                                         PUSBD_INTERFACE_INFORMATION Interface) {
  if (Interface == nullptr) return STATUS_DEVICE_DATA_ERROR;
  ULONG pipes = Interface->NumberOfPipes;
  ULONG siz = static_cast<ULONG>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
  auto* urb = static_cast<PURB>(ZrAlloc(siz));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, siz);
  urb->UrbHeader.Length = static_cast<USHORT>(siz);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = pHwDevExt->ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
  ULONG room = siz - static_cast<ULONG>(reinterpret_cast<PUCHAR>(info) -
                                        reinterpret_cast<PUCHAR>(urb));
  RtlCopyMemory(info, Interface, std::min<ULONG>(Interface->Length, room));
  // Length is set from the pipe count and not taken over from the caller's block, so that it
  // agrees with the pipes this URB was sized for.
  info->Length = static_cast<USHORT>(std::min<ULONG>(InterfaceInfoBytes(pipes), room));
  PreparePipes(info);

  NTSTATUS ntStatus = IsoUsb_CallUSBD(pHwDevExt, urb);
  if (NT_SUCCESS(ntStatus) && USBD_SUCCESS(urb->UrbHeader.Status) &&
      InterfaceInfoLooksSane(info, room)) {
    NTSTATUS kept = KeepInterfaceCopy(pHwDevExt, info);
    if (NT_SUCCESS(kept)) {
      for (ULONG i = 0; i < pHwDevExt->Interface->NumberOfPipes; ++i) {
        IsoUsb_KdPrint(3, ("MaxPacketSize 0x%x\n",
                           static_cast<unsigned>(pHwDevExt->Interface->Pipes[i].MaximumPacketSize)));
      }
    } else {
      // A copy that could not be kept counts as a failed selection, so IsoUsb_AllocateBandwidth
      // goes on to the next lower setting.
      ntStatus = kept;
    }
  }
  ZrFree(urb);
  return ntStatus;
}

// Tries the alternate settings from the highest number down and stops at the first one that can be
// selected. With 8 settings it tries 7, 6 and so on to 0; with 2 or fewer it tries 0 only. Ending
// on setting 0 still counts as success.
NTSTATUS IsoUsb_AllocateBandwidth(HwDevExt* pHwDevExt) {
  if (pHwDevExt->Interface == nullptr) return STATUS_DEVICE_DATA_ERROR;
  int setting;
  if (pHwDevExt->NumAltSettings > 2) {
    setting = pHwDevExt->NumAltSettings - 1;
    IsoUsb_KdPrint(3, ("Number of alternate interfaces = %d\n", pHwDevExt->NumAltSettings));
  } else {
    setting = 0;
    IsoUsb_KdPrint(3, ("F/W just have %d alternate interfaces\n", pHwDevExt->NumAltSettings));
  }
  NTSTATUS ntStatus;
  for (;; --setting) {
    // Interface is read from the device extension on each pass and not cached, since a selection
    // can replace the copy.
    pHwDevExt->Interface->AlternateSetting = static_cast<UCHAR>(setting);
    ntStatus = IsoUsb_SelectAlternateInterface(pHwDevExt, pHwDevExt->Interface);
    if (NT_SUCCESS(ntStatus)) {
      IsoUsb_KdPrint(3, ("IsoUsb_SelectAlternateInterface() OK, AlternateSetting = %d\n", setting));
      return ntStatus;
    }
    if (setting == 0) break;
  }
  // Not even the zero-bandwidth setting: the caller gets the failure of that last try.
  IsoUsb_KdPrint(1, ("IsoUsb_AllocateBandwidth(): no alternate setting could be selected (%x)\n",
                     ntStatus));
  return ntStatus;
}

NTSTATUS IsoUsb_FreeBandwidth(HwDevExt* pHwDevExt) {
  // Goes back to setting 0, the zero-bandwidth one, so that the bus time reserved for the stream
  // is given up.
  if (pHwDevExt->Interface == nullptr) return STATUS_DEVICE_DATA_ERROR;
  pHwDevExt->Interface->AlternateSetting = 0;
  NTSTATUS ntStatus = IsoUsb_SelectAlternateInterface(pHwDevExt, pHwDevExt->Interface);
  if (NT_SUCCESS(ntStatus)) IsoUsb_KdPrint(3, ("IsoUsb_FreeBandwidth() OK\n"));
  return ntStatus;
}

// Switches the camera to video mode first and then selects an alternate setting. Each return path
// has to release DevMutex, a semaphore with a count of 1: a missed release would block the next
// waiter for good, and taking it twice on one thread would deadlock.
NTSTATUS IsoUsb_PrepareStream(HwDevExt* pHwDevExt) {
  IsoUsb_KdPrint(3, ("'***WAIT dev mutex %x\n", 0u));
  KeWaitForSingleObject(&pHwDevExt->DevMutex, Executive, KernelMode, FALSE, nullptr);
  UCHAR reply[SET_MODE_IN_BYTES] = {};
  ULONG retries = 0, got = 0;
  // With 50 ms between polls, the 5000 ms bound on busy replies is reached after about 100 tries,
  // before the bound of 200. DevMutex stays held meanwhile, so others can wait for it that long.
  NTSTATUS ready = SendModeCommand(pHwDevExt, VND_SET_VIDEO_MODE, 50, reply, &got, &retries);
  IsoUsb_KdPrint(3, ("*** IsoUsb_SetVideoMode cnt=%d\n", static_cast<int>(retries)));
  IsoUsb_KdPrint(3, ("IsoUsb_PrepareStream(): After IsoUsb_SetVideoMode()\n"));
  if (!NT_SUCCESS(ready)) {
    KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
    return ready;
  }
  if (got != SET_MODE_IN_BYTES) {
    IsoUsb_KdPrint(1, ("IsoUsb_PrepareStream(): SetVideoMode failed, ReturnLength != SET_MODE_IN_BYTES\n"));
    KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
    // No answer at all is a failed request; a short answer is only traced.
    return got == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  // A fail status is traced but does not stop the preparation; the setting is selected all the
  // same.
  if (reply[0] == VND_STATUS_FAIL) {
    IsoUsb_KdPrint(1, ("IsoUsb_PrepareStream(): SetVideoMode return DEVICE_FAIL\n"));
  }
  NTSTATUS ntStatus = IsoUsb_AllocateBandwidth(pHwDevExt);
  KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
  IsoUsb_KdPrint(3, ("'***RELEASE dev mutex %x\n", 0u));
  return ntStatus;
}

// Undoes IsoUsb_PrepareStream in reverse order: bandwidth first, then the mode. The result
// reflects only the bandwidth step, as problems with the still-mode command are just traced.
NTSTATUS IsoUsb_UnPrepareStream(HwDevExt* pHwDevExt) {
  KeWaitForSingleObject(&pHwDevExt->DevMutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS ntStatus = STATUS_SUCCESS;
  if (!pHwDevExt->CameraUnplugged) {
    // Counts as old only with a known descriptor, the matching vendor and a version code below
    // 20000814: 20000813 keeps its alternate setting, 20000814 gives it up. Without a descriptor
    // the bandwidth is freed.
    bool oldFirmware = pHwDevExt->DeviceDescriptor != nullptr &&
                       pHwDevExt->DeviceDescriptor->idVendor == ZRCAP_VENDOR_ID &&
                       pHwDevExt->FwVersionCode < FW_LONG_CAPABILITY;
    if (oldFirmware) {
      IsoUsb_KdPrint(3, ("IsoUsb_UnPrepareStream(): old firmware keeps its bandwidth\n"));
    } else {
      ntStatus = IsoUsb_FreeBandwidth(pHwDevExt);
    }
  }
  UCHAR reply[SET_MODE_IN_BYTES] = {};
  ULONG retries = 0, got = 0;
  // A camera that stays busy is left in video mode: the close goes on regardless.
  NTSTATUS ready = SendModeCommand(pHwDevExt, VND_SET_STILL_MODE, 100, reply, &got, &retries);
  IsoUsb_KdPrint(3, ("*** IsoUsb_SetStillMode cnt=%d\n", static_cast<int>(retries)));
  IsoUsb_KdPrint(3, ("IsoUsb_UnPrepareStream(): After IsoUsb_SetStillMode()\n"));
  if (!NT_SUCCESS(ready)) {
    IsoUsb_KdPrint(1, ("IsoUsb_UnPrepareStream(): SetStillMode, camera busy\n"));
  } else if (got != SET_MODE_IN_BYTES) {
    IsoUsb_KdPrint(1, ("IsoUsb_UnPrepareStream(): IsoUsb_SetStillMode, ReturnLength != SET_MODE_IN_BYTES\n"));
  } else if (reply[0] == VND_STATUS_FAIL) {
    IsoUsb_KdPrint(1, ("IsoUsb_UnPrepareStream(): SetStillMode Device return fail\n"));
  }
  KeReleaseSemaphore(&pHwDevExt->DevMutex, 0, 1, FALSE);
  return ntStatus;
}
