// The USBD library routines over well-formed and malformed configuration descriptors.
#include <gtest/gtest.h>

#include <vector>

#include "km_host.h"
#include "usbdi.h"

namespace {

// Two interfaces: interface 0 with settings 0 (1 endpoint) and 1 (2 endpoints), interface 1
// with setting 0 (class 0x0E, no endpoint).
std::vector<uint8_t> TwoInterfaces() {
  std::vector<uint8_t> d = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                            9, 4, 0, 0, 1, 0xFF, 1, 2, 0, 7, 5, 0x81, 1, 0, 0, 1,
                            9, 4, 0, 1, 2, 0xFF, 1, 2, 0, 7, 5, 0x81, 1, 0, 2, 1, 7, 5, 0x02, 2, 64, 0, 0,
                            9, 4, 1, 0, 0, 0x0E, 3, 4, 0};
  // The total length is patched in afterwards: 9 + 16 + 23 + 9 = 57. Only the low byte is written,
  // so the descriptor must stay below 256 bytes.
  d[2] = static_cast<uint8_t>(d.size());
  return d;
}

// A view into the vector, valid only while the vector isn't resized.
PUSB_CONFIGURATION_DESCRIPTOR Config(std::vector<uint8_t>& d) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
}

TEST(Usbd, InterfacesAreFoundByEveryCriterion) {
  auto d = TwoInterfaces();
  // A criterion of -1 matches anything, and the first match in descriptor order wins, so the row
  // of all -1 finds interface 0, setting 0. The row with subclass 3 and protocol 4 can only find
  // interface 1, and the last two rows ask for a number and a setting that don't exist.
  struct Case {
    LONG number, alternate, cls, sub, protocol;
    int expectNumber, expectAlternate;  // -1: not found
  } cases[] = {
      {-1, -1, -1, -1, -1, 0, 0}, {0, 1, -1, -1, -1, 0, 1}, {1, -1, -1, -1, -1, 1, 0},
      {-1, -1, 0x0E, -1, -1, 1, 0}, {-1, -1, -1, 3, 4, 1, 0}, {-1, 1, 0xFF, 1, 2, 0, 1},
      {2, -1, -1, -1, -1, -1, -1}, {-1, 5, -1, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << "/" << c.alternate << "/" << c.cls);
    PUSB_INTERFACE_DESCRIPTOR i =
        USBD_ParseConfigurationDescriptorEx(Config(d), d.data(), c.number, c.alternate, c.cls, c.sub, c.protocol);
    if (c.expectNumber < 0) {
      EXPECT_EQ(i, nullptr);
      continue;
    }
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->bInterfaceNumber, c.expectNumber);
    EXPECT_EQ(i->bAlternateSetting, c.expectAlternate);
  }
  // A search starting after the first interface finds the next one.
  PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptor(Config(d), 0, 0);
  PUSB_INTERFACE_DESCRIPTOR next =
      USBD_ParseConfigurationDescriptorEx(Config(d), reinterpret_cast<uint8_t*>(first) + 9, -1, -1, -1, -1, -1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->bAlternateSetting, 1);
  auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
      USBD_ParseDescriptors(d.data(), static_cast<ULONG>(d.size()), next, USB_ENDPOINT_DESCRIPTOR_TYPE));
  ASSERT_NE(endpoint, nullptr);
  // The endpoint of setting 0 has size 0 and the second one of setting 1 has 64, so 512 (bytes 0,
  // 2) shows that the search took the first endpoint after the given interface.
  EXPECT_EQ(endpoint->wMaxPacketSize, 512);
}

TEST(Usbd, MalformedDescriptorsAreNeverReadPastTheirEnd) {
  // Each buffer is exactly as long as the descriptor says, so AddressSanitizer catches any read
  // beyond it.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"total length below a configuration descriptor", {9, 2, 5, 0, 1, 1, 0, 0x80, 50}},
      {"a descriptor of length 0", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0}},
      {"an interface running past the end", {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1}},
      {"an interface descriptor too short for its fields", {9, 2, 13, 0, 1, 1, 0, 0x80, 50, 4, 4, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(exact), exact.data(), -1, -1, -1, -1, -1), nullptr);
    // Starts non-zero, so the check for 0 proves that the routine writes the size on failure too.
    USHORT size = 77;
    EXPECT_EQ(USBD_CreateConfigurationRequest(Config(exact), &size), nullptr);
    EXPECT_EQ(size, 0);
  }
}

TEST(Usbd, ConfigurationRequestsHoldOneBlockPerInterfaceWithItsPipes) {
  auto d = TwoInterfaces();
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(Config(d), &size);
  ASSERT_NE(urb, nullptr);
  // The structure already has room for one interface with one pipe, and that is all this request
  // holds: setting 0 of interface 0, though the descriptor has two interfaces.
  EXPECT_EQ(size, sizeof(_URB_SELECT_CONFIGURATION));
  EXPECT_EQ(urb->UrbHeader.Length, size);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Config(d));
  const USBD_INTERFACE_INFORMATION& i = urb->UrbSelectConfiguration.Interface;
  EXPECT_EQ(i.Length, sizeof(USBD_INTERFACE_INFORMATION));
  EXPECT_EQ(i.InterfaceNumber, 0);
  EXPECT_EQ(i.AlternateSetting, 0);
  EXPECT_EQ(i.NumberOfPipes, 1u);
  EXPECT_EQ(i.Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  ExFreePool(urb);

  PUSB_INTERFACE_DESCRIPTOR second = USBD_ParseConfigurationDescriptor(Config(d), 0, 1);
  PUSB_INTERFACE_DESCRIPTOR other = USBD_ParseConfigurationDescriptor(Config(d), 1, 0);
  // The null entry ends the list. The call fills in each Interface pointer with a place inside the
  // URB, so these pointers die with ExFreePool.
  USBD_INTERFACE_LIST_ENTRY list[] = {{second, nullptr}, {other, nullptr}, {nullptr, nullptr}};
  urb = USBD_CreateConfigurationRequestEx(Config(d), list);
  ASSERT_NE(urb, nullptr);
  // The blocks have different sizes, one for two pipes and one for none, so the length is the part
  // before the first block plus both.
  EXPECT_EQ(urb->UrbHeader.Length, offsetof(_URB_SELECT_CONFIGURATION, Interface) +
                                       GET_USBD_INTERFACE_SIZE(2) + GET_USBD_INTERFACE_SIZE(0));
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
  // Blocks are chained by their Length, with no gap between them.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
            reinterpret_cast<uint8_t*>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
  ExFreePool(urb);

  km::FailNthAllocation(1);
  EXPECT_EQ(USBD_CreateConfigurationRequest(Config(d), &size), nullptr);
  // Switched off again so that later tests can allocate.
  km::FailNthAllocation(0);
}

}  // namespace
