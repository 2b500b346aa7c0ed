/*
 * Sends requests to a device object and waits for them. UrbCall puts the URB into the next stack
 * location, registers OnComplete and calls the driver; OnComplete stores the outcome and signals
 * the event on which Wait blocks. Submit does this for a single URB, and the vendor, descriptor,
 * configuration and interface helpers build their URBs and go through it. PortRequest uses an IRP
 * that the I/O manager completes and frees. A URB and its buffers must stay alive until the
 * request completes.
 */
#include "urb_calls.h"

#include <gtest/gtest.h>

#include <cstring>

namespace usbtest {

namespace {
// A safety limit only: a request that never completes fails the test instead of hanging it.
constexpr LONGLONG kSafetyWait100ns = -600LL * 10000000;
}  // namespace

UrbCall::UrbCall(PDEVICE_OBJECT target) : target_(target), irp_(IoAllocateIrp(target->StackSize, FALSE)) {
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
}

// The last request must have completed by now, since an IRP in flight may not be freed.
UrbCall::~UrbCall() {
  if (irp_ != nullptr) IoFreeIrp(irp_);
}

NTSTATUS UrbCall::OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  (void)device;
  auto* self = static_cast<UrbCall*>(context);
  self->status_ = irp->IoStatus.Status;
  self->irql_ = KeGetCurrentIrql();
  // The results are stored before the event is set, so a woken waiter sees them. The answer then
  // keeps the IRP with this object for the next Send.
  InterlockedIncrement(&self->calls_);
  KeSetEvent(&self->event_, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UrbCall::Send(PURB urb) {
  // A notification event stays signalled, so without this a second Wait would return at once with
  // the previous status. The call count is not reset and adds up over all sends.
  KeClearEvent(&event_);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp_, OnComplete, this, TRUE, TRUE, TRUE);
  return IoCallDriver(target_, irp_);
}

NTSTATUS UrbCall::Wait() {
  LARGE_INTEGER limit;
  // A negative value is a relative time in 100 ns units: 600 * 10,000,000 of them are ten minutes.
  // After a timeout the test is marked failed but goes on, with whatever status_ held before.
  limit.QuadPart = kSafetyWait100ns;
  NTSTATUS wait = KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, &limit);
  EXPECT_EQ(wait, STATUS_SUCCESS) << "the request never completed";
  return status_;
}

bool UrbCall::Completed() const { return KeReadStateEvent(const_cast<KEVENT*>(&event_)) != 0; }

int UrbCall::Calls() const { return __atomic_load_n(&calls_, __ATOMIC_SEQ_CST); }

NTSTATUS Submit(PDEVICE_OBJECT target, PURB urb) {
  UrbCall call(target);
  // The direct answer can be ignored, because OnComplete records the final status even when the
  // driver completes inside the call.
  call.Send(urb);
  return call.Wait();
}

NTSTATUS Vendor(PDEVICE_OBJECT target, bool in, uint8_t request, uint16_t value, uint16_t index,
                std::vector<uint8_t>& data, ULONG* transferred, USBD_STATUS* usbd) {
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, request, value,
                        index, data.empty() ? nullptr : data.data(), nullptr, static_cast<ULONG>(data.size()),
                        nullptr);
  NTSTATUS status = Submit(target, &urb);
  // The length field goes in as the buffer size and is read back as the number of bytes moved, so
  // it is only meaningful after Submit.
  if (transferred != nullptr) *transferred = urb.UrbControlVendorClassRequest.TransferBufferLength;
  if (usbd != nullptr) *usbd = urb.UrbHeader.Status;
  return status;
}

std::vector<uint8_t> ReadConfiguration(PDEVICE_OBJECT target) {
  std::vector<uint8_t> config(sizeof(USB_CONFIGURATION_DESCRIPTOR));
  // The first pass asks for the 9-byte header to learn the total. With a total of 73 the buffer
  // grows from 9 to 73 and the second pass reads it all; a total of 9 or less ends after one pass.
  // A failed request or a reply shorter than the header gives an empty vector.
  for (int pass = 0; pass < 2; ++pass) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, config.data(), nullptr, static_cast<ULONG>(config.size()), nullptr);
    if (!NT_SUCCESS(Submit(target, &urb))) return {};
    config.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return {};
    size_t total = static_cast<size_t>(config[2] | config[3] << 8);
    if (total <= config.size()) break;
    config.resize(total);
  }
  return config;
}

Configured Configure(PDEVICE_OBJECT target, std::vector<uint8_t>& config) {
  Configured out;
  auto* desc = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  USHORT size = 0;
  // The URB refers to the bytes in config, so the vector may not be resized before Submit returns.
  // A null URB leaves the result at STATUS_UNSUCCESSFUL.
  PURB urb = USBD_CreateConfigurationRequest(desc, &size);
  if (urb == nullptr) return out;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) info->Pipes[i].MaximumTransferSize = 32256;
  out.status = Submit(target, urb);
  if (NT_SUCCESS(out.status)) {
    out.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    auto* bytes = reinterpret_cast<uint8_t*>(info);
    // The block is copied out, with its pipes, because the URB that holds it is freed just below.
    out.interface.assign(bytes, bytes + info->Length);
  }
  ExFreePool(urb);
  return out;
}

NTSTATUS SelectAlternate(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE handle, uint8_t alternate,
                         ULONG pipes, std::vector<uint8_t>* info, USBD_STATUS* usbd) {
  USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
  std::vector<uint8_t> bytes(size);
  auto* urb = reinterpret_cast<PURB>(bytes.data());
  UsbBuildSelectInterfaceRequest(urb, size, handle, 0, alternate);
  // The build macro fills the header, handle and setting but not the size of the interface block
  // or its pipe count, so both are set here before the pipes are touched.
  urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(pipes);
  urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
  for (ULONG i = 0; i < pipes; ++i) urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = 32256;
  NTSTATUS status = Submit(target, urb);
  if (usbd != nullptr) *usbd = urb->UrbHeader.Status;
  if (NT_SUCCESS(status) && info != nullptr) {
    auto* p = reinterpret_cast<uint8_t*>(&urb->UrbSelectInterface.Interface);
    info->assign(p, p + urb->UrbSelectInterface.Interface.Length);
  }
  return status;
}

NTSTATUS PortRequest(PDEVICE_OBJECT target, ULONG ioctl, ULONG* word) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(ioctl, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The build call has already prepared the next location, so the output pointer is added between
  // building and sending.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = word;
  NTSTATUS status = IoCallDriver(target, irp);
  // A request finished inside the call needs no wait. A pending one must be waited for, since the
  // event and iosb live on this stack frame, and its final status is in iosb.
  if (status == STATUS_PENDING) {
    LARGE_INTEGER limit;
    limit.QuadPart = kSafetyWait100ns;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    status = iosb.Status;
  }
  return status;
}

IsoTransfer::IsoTransfer(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetSize)
    : urbBytes(GET_ISO_URB_SIZE(packets)), buffer(static_cast<size_t>(packets) * packetSize, 0xEE) {
  // T() is a view into urbBytes, and the URB points into buffer, so a copied IsoTransfer would
  // still transfer into the buffer of the original.
  _URB_ISOCH_TRANSFER& t = T();
  t.Hdr.Length = static_cast<USHORT>(urbBytes.size());
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = pipe;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBuffer = buffer.data();
  t.TransferBufferLength = static_cast<ULONG>(buffer.size());
  t.NumberOfPackets = packets;
  // Packets lie back to back: three packets of 512 bytes start at 0, 512 and 1024 in a buffer of
  // 1536.
  for (ULONG i = 0; i < packets; ++i) t.IsoPacket[i].Offset = i * packetSize;
}

}  // namespace usbtest
