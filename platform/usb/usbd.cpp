// The USBD library routines: descriptor parsing, configuration requests, version query.
#include <atomic>
#include <cstring>

#include "descriptors.h"
#include "io_model.h"

namespace usbmodel {

namespace {
// Walks raw USB descriptor bytes and turns them into parsed interface data or select-configuration
// URBs. FindDescriptor is the bounds-checked step under the USBD parsing routines, while
// ParseConfiguration makes a stricter walk of its own and copies what it finds. To build a
// request, an interface descriptor is looked up first, then put in a list from which the URB is
// sized, allocated and filled. The only shared state is the reported version, an atomic.
std::atomic<ULONG> gUsbdiVersion{0x200};
constexpr ULONG kUsbdTag = 0x44425355;  // "USBD"
// bNumEndpoints is one byte and could claim 255 pipes; a request for an interface above this limit
// is refused.
constexpr size_t kMaxPipes = 32;
}  // namespace

void SetUsbdiVersion(ULONG version) { gUsbdiVersion.store(version); }

// The result points into `interfaces`, so it is valid only while that vector is left unchanged.
const InterfaceInfo* ConfigurationInfo::Find(uint8_t number, uint8_t alternateSetting) const {
  for (const InterfaceInfo& i : interfaces)
    if (i.number == number && i.alternateSetting == alternateSetting) return &i;
  return nullptr;
}

// To find the next match, call again with `start` moved past the last one by its bLength. A
// `start` equal to `end` is allowed and finds nothing.
const uint8_t* FindDescriptor(const uint8_t* begin, const uint8_t* end, const uint8_t* start, int type) {
  if (start < begin || start > end) return nullptr;
  // Two bytes must remain before the length and type can be read.
  for (const uint8_t* p = start; end - p >= 2;) {
    uint8_t length = p[0];
    // A length of 0 would keep the walk in place forever, and one beyond the remaining bytes would
    // leave the buffer: length 9 with 5 bytes left ends the search.
    if (length < 2 || length > end - p) return nullptr;
    if (p[1] == type) return p;
    p += length;
  }
  return nullptr;
}

// A false return can leave `out` partly filled, so use it only after true.
bool ParseConfiguration(const uint8_t* data, size_t length, ConfigurationInfo* out) {
  *out = ConfigurationInfo{};
  if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
  USB_CONFIGURATION_DESCRIPTOR config;
  std::memcpy(&config, data, sizeof config);
  if (config.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      config.bLength < sizeof config || config.wTotalLength < sizeof config)
    return false;
  // The smaller of the two lengths wins, so a short read is parsed only as far as its bytes go; a
  // descriptor cut off by that end fails the parse.
  const uint8_t* end = data + (config.wTotalLength < length ? config.wTotalLength : length);
  out->configurationValue = config.bConfigurationValue;
  out->numInterfaces = config.bNumInterfaces;
  InterfaceInfo* current = nullptr;
  size_t expected = 0;
  for (const uint8_t* p = data + config.bLength; end - p >= 2;) {
    uint8_t len = p[0];
    if (len < 2 || len > end - p) return false;
    if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // The previous interface must have all its endpoints before a new one starts: with
      // bNumEndpoints 2 and one endpoint seen, the parse fails here.
      if (current != nullptr && current->endpoints.size() != expected) return false;
      if (len < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
      USB_INTERFACE_DESCRIPTOR d;
      std::memcpy(&d, p, sizeof d);
      InterfaceInfo info;
      info.number = d.bInterfaceNumber;
      info.alternateSetting = d.bAlternateSetting;
      info.interfaceClass = d.bInterfaceClass;
      info.subClass = d.bInterfaceSubClass;
      info.protocol = d.bInterfaceProtocol;
      out->interfaces.push_back(info);
      // push_back may move the elements, so the pointer is taken anew after each one.
      current = &out->interfaces.back();
      expected = d.bNumEndpoints;
    } else if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (current == nullptr || len < sizeof(USB_ENDPOINT_DESCRIPTOR)) return false;
      if (current->endpoints.size() >= expected) return false;
      USB_ENDPOINT_DESCRIPTOR d;
      std::memcpy(&d, p, sizeof d);
      current->endpoints.push_back({d.bEndpointAddress, d.bmAttributes, d.wMaxPacketSize, d.bInterval});
    }
    p += len;
  }
  // No interface descriptor follows the last one to trigger the count check, so it is made here. A
  // configuration without interfaces passes.
  return current == nullptr || current->endpoints.size() == expected;
}

}  // namespace usbmodel

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
  if (VersionInformation == nullptr) return;
  VersionInformation->USBDI_Version = usbmodel::gUsbdiVersion.load();
  VersionInformation->Supported_USB_Version = 0x110;
}

namespace {

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The bound is the descriptor's own wTotalLength, so the caller's buffer must hold that many
// bytes.
const uint8_t* ConfigEnd(PUSB_CONFIGURATION_DESCRIPTOR config) {
  return Bytes(config) + config->wTotalLength;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
  if (DescriptorBuffer == nullptr) return nullptr;
  const uint8_t* begin = Bytes(DescriptorBuffer);
  const uint8_t* found = usbmodel::FindDescriptor(begin, begin + TotalLength, Bytes(StartPosition), DescriptorType);
  return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<uint8_t*>(found));
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  if (ConfigurationDescriptor == nullptr ||
      ConfigurationDescriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    return nullptr;
  const uint8_t* begin = Bytes(ConfigurationDescriptor);
  const uint8_t* end = ConfigEnd(ConfigurationDescriptor);
  const uint8_t* p = Bytes(StartPosition);
  while ((p = usbmodel::FindDescriptor(begin, end, p, USB_INTERFACE_DESCRIPTOR_TYPE)) != nullptr) {
    // The walk guarantees only two bytes; the fields compared below need the full interface
    // descriptor.
    if (p[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) return nullptr;
    auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<uint8_t*>(p));
    if ((InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
        (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
        (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
        (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
        (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol))
      return d;
    p += p[0];
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting) {
  // The UCHAR arguments widen to 0..255, so 0xFF is compared as 255 and never acts as the -1
  // wildcard.
  return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                             InterfaceNumber, AlternateSetting, -1, -1, -1);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
  // Counts the bytes before the first interface block, then adds one block per list entry. On
  // x86_64 one interface with 3 pipes takes 40 + (48 + 2 * 24) = 136 bytes.
  size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  size_t count = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e, ++count) {
    size_t pipes = e->InterfaceDescriptor->bNumEndpoints;
    if (pipes > usbmodel::kMaxPipes) return nullptr;
    size += GET_USBD_INTERFACE_SIZE(pipes);
  }
  // The URB header stores its length in a USHORT, so a larger total cannot be represented.
  if (count == 0 || size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, usbmodel::kUsbdTag));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
  auto* at = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  // Repeats the sizing walk, so the blocks exactly fill the allocation. Each entry's Interface
  // points into the URB and dies with it.
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = GET_USBD_INTERFACE_SIZE(pipes);
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    at += info->Length;
  }
  return urb;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                     PUSHORT Siz) {
  // Cleared first, so each failure path leaves a length of 0.
  if (Siz != nullptr) *Siz = 0;
  // Any interface number matches but only alternate setting 0. The search starts at the
  // configuration descriptor itself, which is stepped over because its type differs.
  PUSB_INTERFACE_DESCRIPTOR first =
      USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, -1, 0, -1, -1, -1);
  if (first == nullptr) return nullptr;
  // The second entry's null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[2] = {{first, nullptr}, {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
  if (urb != nullptr && Siz != nullptr) *Siz = urb->UrbHeader.Length;
  return urb;
}
