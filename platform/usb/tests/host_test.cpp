// The host controller model through IoCallDriver: control and configuration requests, the
// isochronous frame schedule, abort and reset of a pipe, cancellation, unplug and the port.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "km_host.h"
#include "test_device.h"
#include "urb_calls.h"
#include "usb_host.h"

namespace {

using usbmodel::HostOptions;
using usbmodel::UsbHost;
using namespace usbtest;

// Drives the host controller model as a driver would, by sending URBs and port requests to the
// device object that Plug returns. The fixture starts each test with a fresh host and device under
// a manual clock, so isochronous packets move only when a test advances frames and the counts are
// exact. Tests that need another clock or other limits call Start again. When a test ends, the
// host is drained and its counters must show that nothing is outstanding. The tests after the
// fixture's build their own host, for an abort and for failed enumeration.
class HostTest : public ::testing::Test {
 protected:
  // Can be called again within a test: the new host is built before the assignment destroys the
  // old one, and TearDown then checks the counters of the latest host alone. The sizes are the
  // packet sizes of alternate settings 0 to 3, so setting 2 carries up to 512 bytes per frame.
  void Start(HostOptions options = {}, std::vector<uint16_t> sizes = {0, 64, 512, 1023}) {
    host = std::make_unique<UsbHost>(options);
    device = std::make_shared<TestDevice>(std::move(sizes));
    pdo = host->Plug(device);
    ASSERT_NE(pdo, nullptr);
  }
  void SetUp() override {
    HostOptions manual;
    manual.manualClock = true;
    Start(manual);
  }
  void TearDown() override {
    if (!host) return;
    // Drain does not end a request that the device never answers. A test that sends one has to
    // cancel it or unplug the device, or the next check fails.
    host->Drain();
    auto c = host->Counters();
    EXPECT_EQ(c.outstanding, 0u) << "a request was never completed";
    // Refused requests are counted apart from submitted ones but complete as well: one accepted
    // and one refused request give two completions.
    EXPECT_EQ(c.submitted + c.refused, c.completed);
  }
  // Configures and selects `alternate`; returns the isochronous pipe.
  USBD_PIPE_INFORMATION SelectIso(uint8_t alternate) {
    auto config = ReadConfiguration(pdo);
    // Kept in the fixture because later selections in the same test need its handle.
    configured = Configure(pdo, config);
    EXPECT_EQ(configured.status, STATUS_SUCCESS);
    std::vector<uint8_t> info;
    EXPECT_EQ(SelectAlternate(pdo, configured.handle, alternate, 1, &info), STATUS_SUCCESS);
    // Keeps the read of Pipes[0] below from running off an empty vector.
    if (info.empty()) return {};
    // Returned by value, since the bytes it is read from go away with `info`.
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data())->Pipes[0];
  }
  // Also sends a pipe reset when given that function code; the two requests share one URB layout
  // and differ in the code alone.
  NTSTATUS AbortPipe(USBD_PIPE_HANDLE pipe, ULONG function = URB_FUNCTION_ABORT_PIPE) {
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = static_cast<USHORT>(function);
    urb.UrbPipeRequest.PipeHandle = pipe;
    return Submit(pdo, &urb);
  }

  std::unique_ptr<UsbHost> host;
  std::shared_ptr<TestDevice> device;
  // Replaced by each Start. After an unplug it can still be sent requests, which it refuses.
  PDEVICE_OBJECT pdo = nullptr;
  Configured configured;
};

TEST_F(HostTest, ControlRequestsCompleteAsynchronouslyAtDispatchLevel) {
  URB urb{};
  uint8_t dev[18] = {};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               dev, nullptr, sizeof dev, nullptr);
  UrbCall call(pdo);
  EXPECT_EQ(call.Send(&urb), STATUS_PENDING);
  EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(call.CompletionIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(call.Calls(), 1);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  // The field goes in as the buffer size and comes back as the number of bytes moved, here a whole
  // device descriptor.
  EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
  USB_DEVICE_DESCRIPTOR d;
  // Copied instead of cast, because a byte array need not be aligned for the structure.
  std::memcpy(&d, dev, sizeof d);
  EXPECT_EQ(d.idVendor, 0x1234);

  // The same IRP again, as the driver's transfers reuse theirs.
  EXPECT_EQ(call.Send(&urb), STATUS_PENDING);
  EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
  // Counted over both sends, so each send completed once.
  EXPECT_EQ(call.Calls(), 2);
}

// The echo request answers with four bytes, the first being the low byte of the value sent: 0x0201
// puts 0x01 in data[0]. The cases vary the buffer around that length, then turn the direction and
// finally stall.
TEST_F(HostTest, VendorRequestsCarryDirectionValueAndLength) {
  struct Case {
    const char* name;
    bool in;
    uint8_t request;
    size_t length;
    NTSTATUS status;
    USBD_STATUS usbd;
    // The count reported back, which is the smaller of buffer and reply: a buffer of 9 gets 4
    // bytes, a buffer of 1 gets 1.
    ULONG transferred;
  } cases[] = {
      {"in, full reply", true, kEchoValue, 4, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
      {"in, buffer larger than the reply", true, kEchoValue, 9, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
      {"in, buffer smaller than the reply", true, kEchoValue, 1, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
      {"out", false, kTakeData, 3, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 3},
      {"stalled", true, kRefuse, 6, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.length, 0xA5);
    // Starts at a number that no case expects, so a count that was never written back shows.
    ULONG moved = 99;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Vendor(pdo, c.in, c.request, 0x0201, 0, data, &moved, &usbd), c.status);
    EXPECT_EQ(usbd, c.usbd);
    EXPECT_EQ(moved, c.transferred);
    if (c.request == kEchoValue) {
      EXPECT_EQ(data[0], 0x01);
      if (c.length > 4) {
        EXPECT_EQ(data[4], 0xA5) << "nothing written past the reply";
      }
    }
  }
  // The one outgoing case sends three bytes of the fill value, and the device must have received
  // just those.
  EXPECT_EQ(device->Snapshot().outData, std::vector<uint8_t>(3, 0xA5));
}

TEST_F(HostTest, ConfigurationOpensTheInterfacesPipesAndAlternateSettingsChangeThem) {
  auto config = ReadConfiguration(pdo);
  // The configuration descriptor takes 9 bytes, and each of the four alternate settings adds an
  // interface descriptor of 9 and an endpoint descriptor of 7: 9 + 16 * 4 = 73.
  ASSERT_EQ(config.size(), 9u + 16 * 4);
  configured = Configure(pdo, config);
  ASSERT_EQ(configured.status, STATUS_SUCCESS);
  ASSERT_NE(configured.handle, nullptr);
  const USBD_INTERFACE_INFORMATION* info = configured.Info();
  EXPECT_EQ(info->AlternateSetting, 0);
  ASSERT_EQ(info->NumberOfPipes, 1u);
  // Setting 0 has the pipe but a packet size of zero, so it reserves no bandwidth for data.
  EXPECT_EQ(info->Pipes[0].MaximumPacketSize, 0);
  // Endpoint 1 with the direction bit 0x80 set, which means towards the host.
  EXPECT_EQ(info->Pipes[0].EndpointAddress, 0x81);
  EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
  EXPECT_EQ(info->Pipes[0].MaximumTransferSize, 32256u);
  EXPECT_EQ(host->AlternateSetting(), 0);

  const uint16_t sizes[] = {0, 64, 512, 1023};
  USBD_PIPE_HANDLE previous = info->Pipes[0].PipeHandle;
  // The order makes the packet size go 512, 64, 1023 and 0, so it both grows and shrinks, and no
  // step selects the setting already in force.
  for (uint8_t alt : {2, 1, 3, 0}) {
    SCOPED_TRACE(alt);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(SelectAlternate(pdo, configured.handle, alt, 1, &bytes), STATUS_SUCCESS);
    auto* sel = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(bytes.data());
    EXPECT_EQ(sel->AlternateSetting, alt);
    EXPECT_EQ(sel->Pipes[0].MaximumPacketSize, sizes[alt]);
    EXPECT_NE(sel->Pipes[0].PipeHandle, previous) << "a new selection gives new pipe handles";
    EXPECT_EQ(host->AlternateSetting(), alt);
    // The device has to have been told as well; the host's own record alone would not show that.
    EXPECT_EQ(device->Snapshot().alternate, alt);
    previous = sel->Pipes[0].PipeHandle;
  }
}

TEST_F(HostTest, MalformedRequestsAreRefused) {
  auto config = ReadConfiguration(pdo);
  configured = Configure(pdo, config);
  ASSERT_EQ(configured.status, STATUS_SUCCESS);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(SelectAlternate(pdo, configured.handle, 9, 1, nullptr, &usbd), STATUS_INVALID_PARAMETER)
      << "no such alternate setting";
  // The address of a local variable stands in for a handle that the host never gave out.
  EXPECT_EQ(SelectAlternate(pdo, &usbd, 1, 1, nullptr, &usbd), STATUS_INVALID_PARAMETER) << "foreign handle";

  // An interface block whose declared length has no room for the setting's pipe.
  std::vector<uint8_t> bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
  bytes.reserve(sizeof(URB));  // reached through a URB pointer: room for the whole union keeps -O3 from warning
  auto* select = reinterpret_cast<PURB>(bytes.data());
  UsbBuildSelectInterfaceRequest(select, static_cast<USHORT>(bytes.size()), configured.handle, 0, 1);
  select->UrbSelectInterface.Interface.Length = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  EXPECT_EQ(Submit(pdo, select), STATUS_INVALID_PARAMETER);
  // And one that claims more than its URB holds.
  UsbBuildSelectInterfaceRequest(select, static_cast<USHORT>(bytes.size()), configured.handle, 0, 1);
  select->UrbSelectInterface.Interface.Length = 4096;
  EXPECT_EQ(Submit(pdo, select), STATUS_INVALID_PARAMETER);
  // None of the refused selections may have changed the setting that Configure left.
  EXPECT_EQ(host->AlternateSetting(), 0);

  URB urb{};
  urb.UrbHeader.Length = sizeof(_URB_HEADER);
  urb.UrbHeader.Function = 0x7777;
  EXPECT_EQ(Submit(pdo, &urb), STATUS_INVALID_PARAMETER);
  // The IRP fails with the same status as the cases above; the URB status is what names the
  // unknown function.
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);

  URB vendor{};
  UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kEchoValue, 0, 0, nullptr, nullptr, 4, nullptr);
  EXPECT_EQ(Submit(pdo, &vendor), STATUS_INVALID_PARAMETER) << "a length without a buffer";
}

// Each case damages one thing in a valid transfer of four packets. The refusal must come back from
// the send itself, without the frame clock moving.
TEST_F(HostTest, IsochronousTransfersRefusedWhenMalformed) {
  USBD_PIPE_INFORMATION pipe = SelectIso(2);
  struct Case {
    const char* name;
    // Applied after the transfer is built. An offset of 10 for packet 2 lies before packet 1, and
    // 1 << 20 is far past a buffer meant for four packets of 512 bytes.
    std::function<void(IsoTransfer&)> spoil;
    USBD_STATUS usbd;
  } cases[] = {
      {"no packets", [](IsoTransfer& t) { t.T().NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
      {"URB too short for its packets", [](IsoTransfer& t) { t.T().Hdr.Length -= 12; }, USBD_STATUS_INVALID_PARAMETER},
      {"offsets going back", [](IsoTransfer& t) { t.T().IsoPacket[2].Offset = 10; }, USBD_STATUS_INVALID_PARAMETER},
      {"packet past the buffer", [](IsoTransfer& t) { t.T().IsoPacket[3].Offset = 1u << 20; },
       USBD_STATUS_INVALID_PARAMETER},
      {"no buffer", [](IsoTransfer& t) { t.T().TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
      {"unknown pipe", [](IsoTransfer& t) { t.T().PipeHandle = &t; }, USBD_STATUS_INVALID_PIPE_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so damage from one does not carry over into the next.
    IsoTransfer t(pipe.PipeHandle, 4, 512);
    c.spoil(t);
    UrbCall call(pdo);
    EXPECT_EQ(call.Send(t.Urb()), STATUS_INVALID_PARAMETER) << "refused inside IoCallDriver";
    EXPECT_TRUE(call.Completed());
    // A refused request still runs its completion routine, and does so once, so a driver must be
    // ready for completion before the send returns.
    EXPECT_EQ(call.Calls(), 1);
    EXPECT_EQ(t.T().Hdr.Status, c.usbd);
  }
}

TEST_F(HostTest, PacketsFollowTheFrameClockAndTheAlternateSettingsPacketSize) {
  USBD_PIPE_INFORMATION pipe = SelectIso(2);
  ASSERT_EQ(pipe.MaximumPacketSize, 512);
  // Room for 600 bytes per packet: the pipe still delivers no more than 512.
  IsoTransfer first(pipe.PipeHandle, 4, 600), second(pipe.PipeHandle, 4, 600);
  UrbCall a(pdo), b(pdo);
  ASSERT_EQ(a.Send(first.Urb()), STATUS_PENDING);
  ASSERT_EQ(b.Send(second.Urb()), STATUS_PENDING);
  // The first transfer has four packets and uses one frame for each, so the second begins four
  // frames after it.
  EXPECT_EQ(second.T().StartFrame, first.T().StartFrame + 4) << "queued transfers follow each other";

  host->AdvanceFrames(3);
  // Three of four packets are through, and the transfer comes back only with its last one.
  EXPECT_FALSE(a.Completed());
  host->AdvanceFrames(1);
  ASSERT_TRUE(a.Completed());
  EXPECT_FALSE(b.Completed());
  EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(a.CompletionIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(first.T().Hdr.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(first.T().ErrorCount, 0u);
  for (ULONG i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.T().IsoPacket[i].Length, 512u);
    EXPECT_EQ(first.T().IsoPacket[i].Status, USBD_STATUS_SUCCESS);
    const uint8_t* p = first.buffer.data() + first.T().IsoPacket[i].Offset;
    // The device fills a packet with the low byte of its frame number, so the content tells which
    // frame delivered it; the cast makes the comparison wrap at 256 too.
    EXPECT_EQ(p[0], static_cast<uint8_t>(first.T().StartFrame + i)) << "one packet per frame, in order";
    EXPECT_EQ(p[511], p[0]);
    // Byte 512 still belongs to this packet's room of 600, so it shows whether the pipe's limit
    // held.
    EXPECT_EQ(p[512], 0xEE) << "nothing past the packet size";
  }
  host->AdvanceFrames(4);
  EXPECT_EQ(b.Wait(), STATUS_SUCCESS);
  auto seen = device->Snapshot();
  ASSERT_EQ(seen.isoFrames.size(), 8u);
  // The loop also crosses from the first transfer to the second, where a lost or repeated frame
  // would show.
  for (size_t i = 1; i < seen.isoFrames.size(); ++i) EXPECT_EQ(seen.isoFrames[i], seen.isoFrames[i - 1] + 1);
  EXPECT_EQ(host->Counters().isoPackets, 8u);
}

TEST_F(HostTest, PacketRoomSmallerThanThePacketSizeLimitsThePacket) {
  // Setting 3 allows 1023 bytes per packet, so the 100 bytes of room are the tighter limit here.
  USBD_PIPE_INFORMATION pipe = SelectIso(3);
  IsoTransfer t(pipe.PipeHandle, 2, 100);
  UrbCall call(pdo);
  ASSERT_EQ(call.Send(t.Urb()), STATUS_PENDING);
  host->AdvanceFrames(2);
  EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(t.T().IsoPacket[0].Length, 100u);
  // The device was offered 100 bytes each time, so the limit is applied before it is asked and not
  // by cutting its reply.
  EXPECT_EQ(device->Snapshot().isoRoom, (std::vector<size_t>{100, 100}));
}

// A bad packet leaves the transfer successful and is only counted, while a reply with failTransfer
// set ends the whole transfer at that packet.
TEST_F(HostTest, PacketErrorsAndFailedTransfers) {
  USBD_PIPE_INFORMATION pipe = SelectIso(1);
  struct Case {
    const char* name;
    usbmodel::IsoPacketReply second;  // the reply for the transfer's second packet
    NTSTATUS status;
    USBD_STATUS urbStatus;
    ULONG errors;
  } cases[] = {
      {"one bad packet", {0, USBD_STATUS_CRC, false}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
      {"short packet", {10, USBD_STATUS_SUCCESS, false}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
      {"transfer failed", {0, USBD_STATUS_DEV_NOT_RESPONDING, true}, STATUS_UNSUCCESSFUL,
       USBD_STATUS_DEV_NOT_RESPONDING, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsoTransfer t(pipe.PipeHandle, 4, 64);
    UrbCall call(pdo);
    ASSERT_EQ(call.Send(t.Urb()), STATUS_PENDING);
    // The start frame is known once the transfer is queued, so the hook can be set only after the
    // send. The manual clock keeps packets from running in between.
    ULONG target = t.T().StartFrame + 1;
    device->isoHook = [&](uint32_t frame, std::span<uint8_t>, usbmodel::IsoPacketReply* reply) {
      // False leaves the frame to the device's usual reply; only the second packet is replaced.
      if (frame != target) return false;
      *reply = c.second;
      return true;
    };
    // A failing transfer ends with its second packet, after two frames; the others need all four.
    host->AdvanceFrames(c.second.failTransfer ? 2 : 4);
    EXPECT_EQ(call.Wait(), c.status);
    // The hook holds references to variables of this pass, so it is removed before they go out of
    // scope.
    device->isoHook = nullptr;
    EXPECT_EQ(t.T().Hdr.Status, c.urbStatus);
    // Packets that were never tried do not count as errors: the failed transfer expects 1 although
    // its last packet carried nothing either.
    EXPECT_EQ(t.T().ErrorCount, c.errors);
    EXPECT_EQ(t.T().IsoPacket[1].Status, c.second.status);
    EXPECT_EQ(t.T().IsoPacket[1].Length, c.second.length);
    if (c.second.failTransfer) {
      EXPECT_EQ(t.T().IsoPacket[3].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    } else {
      EXPECT_EQ(t.T().IsoPacket[3].Length, 64u);
    }
  }
}

// A reset is refused while transfers are queued, and an abort returns only after giving them back.
// The order for a driver is therefore abort first, then reset.
TEST_F(HostTest, AbortPipeCancelsOutstandingTransfersAndResetWaitsForIt) {
  USBD_PIPE_INFORMATION pipe = SelectIso(2);
  IsoTransfer first(pipe.PipeHandle, 8, 512), second(pipe.PipeHandle, 8, 512);
  UrbCall a(pdo), b(pdo);
  ASSERT_EQ(a.Send(first.Urb()), STATUS_PENDING);
  ASSERT_EQ(b.Send(second.Urb()), STATUS_PENDING);
  host->AdvanceFrames(2);  // the first is half done

  EXPECT_EQ(AbortPipe(pipe.PipeHandle, URB_FUNCTION_RESET_PIPE), STATUS_UNSUCCESSFUL) << "busy pipe";
  EXPECT_EQ(AbortPipe(pipe.PipeHandle), STATUS_SUCCESS);
  EXPECT_TRUE(a.Completed() && b.Completed()) << "both back before the abort completes";
  EXPECT_EQ(a.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(b.Wait(), STATUS_CANCELLED);
  EXPECT_EQ(first.T().Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(first.T().IsoPacket[1].Length, 512u) << "what arrived before the abort stays";
  // Counts both transfers, the one already running and the one that had not started.
  EXPECT_EQ(host->Counters().cancelled, 2u);
  // The same reset that was refused above succeeds once the pipe is empty.
  EXPECT_EQ(AbortPipe(pipe.PipeHandle, URB_FUNCTION_RESET_PIPE), STATUS_SUCCESS);

  // A later transfer runs normally.
  IsoTransfer again(pipe.PipeHandle, 2, 512);
  // The call object can be used again because its earlier completion has been waited for.
  ASSERT_EQ(a.Send(again.Urb()), STATUS_PENDING);
  host->AdvanceFrames(2);
  EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
}

// Selecting another setting closes the old pipe: its queued transfer comes back cancelled, and the
// old handle is refused from then on, even for an abort.
TEST_F(HostTest, StalePipeHandlesAreRefusedAfterANewSelection) {
  USBD_PIPE_INFORMATION pipe = SelectIso(2);
  IsoTransfer pending(pipe.PipeHandle, 4, 512);
  UrbCall call(pdo);
  ASSERT_EQ(call.Send(pending.Urb()), STATUS_PENDING);
  ASSERT_EQ(SelectAlternate(pdo, configured.handle, 1, 1, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(call.Wait(), STATUS_CANCELLED) << "closing a pipe gives back its transfers";
  IsoTransfer late(pipe.PipeHandle, 4, 512);
  EXPECT_EQ(call.Send(late.Urb()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(late.T().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(AbortPipe(pipe.PipeHandle), STATUS_INVALID_PARAMETER);
}

TEST_F(HostTest, AlternateSettingsAboveTheBusBandwidthAreRefused) {
  HostOptions narrow;
  narrow.manualClock = true;
  // Lies between two settings: setting 3 needs 1023 bytes per frame and is refused, setting 2
  // needs 512 and fits.
  narrow.bandwidthPerFrame = 600;
  Start(narrow);
  auto config = ReadConfiguration(pdo);
  configured = Configure(pdo, config);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(SelectAlternate(pdo, configured.handle, 3, 1, nullptr, &usbd), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(usbd, USBD_STATUS_NO_BANDWIDTH);
  EXPECT_EQ(host->AlternateSetting(), 0) << "the old selection stays";
  EXPECT_EQ(SelectAlternate(pdo, configured.handle, 2, 1, nullptr, &usbd), STATUS_SUCCESS);

  // The other way a selection fails: the bandwidth suffices, but the device stalls the request,
  // and the URB status tells the two apart.
  device->stallSetInterface = true;
  EXPECT_EQ(SelectAlternate(pdo, configured.handle, 0, 1, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
  device->stallSetInterface = false;
}

// An unanswered control request blocks the default pipe until it is cancelled; the cancel must
// both return it and let the next one run.
TEST_F(HostTest, CancelReturnsARequestTheDeviceNeverAnswers) {
  std::vector<uint8_t> data(6);
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kNeverAnswer, 0, 0, data.data(), nullptr, 6, nullptr);
  UrbCall call(pdo);
  ASSERT_EQ(call.Send(&urb), STATUS_PENDING);
  // After the drain the request is still out because the device stays silent, not because the host
  // has yet to get to it.
  host->Drain();
  EXPECT_FALSE(call.Completed());
  EXPECT_EQ(host->Counters().outstanding, 1u);

  // Other control transfers wait behind it on the default pipe; the port does not.
  std::vector<uint8_t> echo(4);
  URB behind{};
  UsbBuildVendorRequest(&behind, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kEchoValue, 5, 0, echo.data(), nullptr, 4, nullptr);
  UrbCall next(pdo);
  ASSERT_EQ(next.Send(&behind), STATUS_PENDING);
  // Port requests do not use the default pipe, so this one has to finish while both control
  // requests are stuck.
  ULONG word = 0;
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &word), STATUS_SUCCESS);
  host->Drain();
  EXPECT_FALSE(next.Completed());

  // TRUE says only that a cancel routine ran; the outcome arrives through the completion that Wait
  // collects.
  EXPECT_TRUE(IoCancelIrp(call.Irp()));
  EXPECT_EQ(call.Wait(), STATUS_CANCELLED);
  // Waited for without a further drain or cancel: the freed pipe is enough to start it.
  EXPECT_EQ(next.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(echo[0], 5);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  // The device is told that the request was withdrawn, so it can drop what it kept for it.
  EXPECT_EQ(device->Snapshot().abandoned, 1);
  // The IRP is still allocated, but its cancel routine was taken off, so IoCancelIrp finds null
  // and returns FALSE.
  EXPECT_FALSE(IoCancelIrp(call.Irp())) << "nothing left to cancel";
  EXPECT_EQ(call.Calls(), 1);
}

TEST_F(HostTest, CancellingAnIsochronousTransfer) {
  USBD_PIPE_INFORMATION pipe = SelectIso(1);
  IsoTransfer t(pipe.PipeHandle, 4, 64);
  UrbCall call(pdo);
  ASSERT_EQ(call.Send(t.Urb()), STATUS_PENDING);
  host->AdvanceFrames(1);
  EXPECT_TRUE(IoCancelIrp(call.Irp()));
  EXPECT_EQ(call.Wait(), STATUS_CANCELLED);
  // More frames than the three packets that were left, so a transfer still queued would show up as
  // another packet or a second completion.
  host->AdvanceFrames(4);
  EXPECT_EQ(call.Calls(), 1);
  EXPECT_EQ(device->Snapshot().isoFrames.size(), 1u) << "no packet after the cancel";
}

// Pending requests, isochronous and control, come back as not connected, and new ones are refused
// in the send. The old device object stays unusable even after another device is plugged in.
TEST_F(HostTest, UnplugFailsPendingAndNewRequests) {
  USBD_PIPE_INFORMATION pipe = SelectIso(1);
  IsoTransfer t(pipe.PipeHandle, 4, 64);
  UrbCall iso(pdo), control(pdo);
  ASSERT_EQ(iso.Send(t.Urb()), STATUS_PENDING);
  std::vector<uint8_t> data(6);
  URB held{};
  UsbBuildVendorRequest(&held, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kNeverAnswer, 0, 0, data.data(), nullptr, 6, nullptr);
  ASSERT_EQ(control.Send(&held), STATUS_PENDING);
  // Lets the host get as far as it can with the control request before the device goes.
  host->Drain();

  host->Unplug();
  EXPECT_EQ(iso.Wait(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(control.Wait(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(t.T().Hdr.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(held.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

  std::vector<uint8_t> echo(4);
  USBD_STATUS usbd = 0;
  UrbCall late(pdo);
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kEchoValue, 0, 0, echo.data(), nullptr, 4, nullptr);
  EXPECT_EQ(late.Send(&urb), STATUS_DEVICE_NOT_CONNECTED) << "refused at once";
  EXPECT_EQ(late.Calls(), 1);
  usbd = urb.UrbHeader.Status;
  EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);

  // Starts with bits set, so the zero expected below must have been written by the request.
  ULONG word = 0xFFFF;
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &word), STATUS_SUCCESS);
  EXPECT_EQ(word, 0u) << "neither connected nor enabled";
  // An empty port can still report its status, but enabling it needs a device.
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr), STATUS_DEVICE_NOT_CONNECTED);

  // A new plug is a new device object; the old one stays refused.
  PDEVICE_OBJECT again = host->Plug(std::make_shared<TestDevice>());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, pdo);
  EXPECT_EQ(Vendor(pdo, true, kEchoValue, 0, 0, echo), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Vendor(again, true, kEchoValue, 7, 0, echo), STATUS_SUCCESS);
  // The value 7 went to the new device object alone, so its device gave this answer.
  EXPECT_EQ(echo[0], 7);
}

TEST_F(HostTest, ADisabledPortRefusesTransfersUntilEnabled) {
  ULONG word = 0;
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &word), STATUS_SUCCESS);
  EXPECT_EQ(word, ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});
  // Takes away the enabled bit and leaves the connected bit, so the device object stays valid and
  // works again after an enable request.
  host->DisablePort();
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &word), STATUS_SUCCESS);
  EXPECT_EQ(word, ULONG{USBD_PORT_CONNECTED});
  std::vector<uint8_t> echo(4);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(Vendor(pdo, true, kEchoValue, 0, 0, echo, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  // Differs from an unplug, which gives USBD_STATUS_DEVICE_GONE; a driver can tell from this that
  // enabling the port may help.
  EXPECT_EQ(usbd, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(host->PortStatus(), ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});
  EXPECT_EQ(Vendor(pdo, true, kEchoValue, 0, 0, echo), STATUS_SUCCESS);
  // Without a place to store the word, the request is refused.
  EXPECT_EQ(PortRequest(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(HostTest, TheUsbdiVersionIsTheHostsChoice) {
  for (ULONG version : {0x300u, 0x200u}) {
    HostOptions options;
    options.usbdiVersion = version;
    Start(options);
    USBD_VERSION_INFORMATION v{};
    // The call names no device or host, so the answer is shared by the process and follows the
    // host started last; the second pass shows that it can also go down.
    USBD_GetUSBDIVersion(&v);
    EXPECT_EQ(v.USBDI_Version, version);
    EXPECT_EQ(v.Supported_USB_Version, 0x110u);
  }
}

TEST_F(HostTest, TheRunningClockCarriesTransfersAtTheTimeScale) {
  km::SetTimeScale(20);
  // The default options have no manual clock, so frames pass without AdvanceFrames and the waits
  // below end by themselves.
  Start();
  USBD_PIPE_INFORMATION pipe = SelectIso(3);
  IsoTransfer first(pipe.PipeHandle, 16, 1023), second(pipe.PipeHandle, 16, 1023);
  UrbCall a(pdo), b(pdo);
  ASSERT_EQ(a.Send(first.Urb()), STATUS_PENDING);
  ASSERT_EQ(b.Send(second.Urb()), STATUS_PENDING);
  EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(b.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(a.CompletionIrql(), DISPATCH_LEVEL);
  // Sixteen packets use StartFrame to StartFrame + 15, so the clock must have got that far. It
  // keeps running, hence no exact match.
  EXPECT_GE(host->FrameNumber(), second.T().StartFrame + 15);
  EXPECT_EQ(second.T().IsoPacket[15].Length, 1023u);
  // Put back because the scale is not tied to this host and would carry over into later tests.
  km::SetTimeScale(1);
}

TEST_F(HostTest, AFreeRunningBusCarriesTransfersWithoutWaitingForTime) {
  HostOptions fast;
  fast.freeRunning = true;
  Start(fast);
  USBD_PIPE_INFORMATION pipe = SelectIso(3);
  ULONG before = host->FrameNumber();
  IsoTransfer t(pipe.PipeHandle, 64, 1023);
  UrbCall call(pdo);
  ASSERT_EQ(call.Send(t.Urb()), STATUS_PENDING);
  EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
  // With the clock standing, the transfer gets the very next frame. Its 64 packets then use before
  // + 1 to before + 64, where the clock stops again.
  EXPECT_EQ(t.T().StartFrame, before + 1);
  EXPECT_EQ(host->FrameNumber(), before + 64) << "the clock stands while nothing waits for it";
  EXPECT_EQ(t.T().IsoPacket[63].Length, 1023u);
}

// Two transfers that resubmit themselves from their completion routine, as a driver's stream
// does, while other threads cancel control requests and abort the pipe.
struct Cycling {
  PDEVICE_OBJECT pdo;
  std::unique_ptr<IsoTransfer> transfer;
  PIRP irp = nullptr;
  // Set by the test thread and read in the completion routine, so both sides use interlocked
  // calls.
  LONG stop = 0;
  LONG completions = 0;
  LONG resubmissions = 0;
  KEVENT back;  // set when the transfer came back and was not sent again

  // Both paths return STATUS_MORE_PROCESSING_REQUIRED: the IRP comes from IoAllocateIrp and must
  // not complete to the top, and after a resend it may already be in flight again.
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<Cycling*>(context);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    InterlockedIncrement(&c->completions);
    // Exchanging 0 for 0 changes nothing; it serves as an atomic read.
    if (InterlockedCompareExchange(&c->stop, 0, 0) != 0) {
      // Once this is set the test thread may free the IRP, so nothing here uses it afterwards.
      KeSetEvent(&c->back, IO_NO_INCREMENT, FALSE);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Counted before the send, because the next completion can run before Send returns.
    InterlockedIncrement(&c->resubmissions);
    c->Send(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // Fills the next stack location on every round, since completing the IRP cleared the routine and
  // flags in it.
  void Send(PIRP i) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(i);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->Urb();
    // Set again for each round; the ASAP flag leaves the choice of start frame to the host.
    transfer->T().TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    // Asks for the routine on success, error and cancel. An outcome left out would let the IRP
    // complete to the top, which is fatal.
    IoSetCompletionRoutine(i, Done, this, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, i);
  }
};

// Two streams resubmit themselves while one thread cancels control requests and this one sends
// echoes and aborts the pipe. Whatever the interleaving, each request must complete once.
TEST_F(HostTest, ConcurrentCancelsAbortsAndUnplugCompleteEveryRequestOnce) {
  km::SetTimeScale(20);
  Start();
  USBD_PIPE_INFORMATION pipe = SelectIso(2);
  Cycling cycles[2];
  for (Cycling& c : cycles) {
    c.pdo = pdo;
    c.transfer = std::make_unique<IsoTransfer>(pipe.PipeHandle, 4, 512);
    c.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    // Must come before the first send, because the completion routine may set the event.
    KeInitializeEvent(&c.back, NotificationEvent, FALSE);
    c.Send(c.irp);
  }
  std::thread canceller([&] {
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> data(6);
      URB urb{};
      UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                            USBD_TRANSFER_DIRECTION_IN, 0, kNeverAnswer, 0, 0, data.data(), nullptr, 6, nullptr);
      UrbCall call(pdo);
      call.Send(&urb);
      // Races with the host on purpose: the request may still be queued or already be with the
      // device, and the result must be the same.
      IoCancelIrp(call.Irp());
      EXPECT_EQ(call.Wait(), STATUS_CANCELLED);
      EXPECT_EQ(call.Calls(), 1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> echo(4);
    // Shares the default pipe with requests that are never answered, so it gets through only when
    // the other thread's cancels free the pipe.
    EXPECT_EQ(Vendor(pdo, true, kEchoValue, static_cast<uint16_t>(i), 0, echo), STATUS_SUCCESS);
    EXPECT_EQ(echo[0], i);
    // Aborts at 0, 8, 16, 24 and 32; each one makes the streams resubmit while the abort is being
    // carried out.
    if (i % 8 == 0) {
      EXPECT_EQ(AbortPipe(pipe.PipeHandle), STATUS_SUCCESS);
    }
  }
  // Joined before the unplug, so that its requests end as cancelled and not as disconnected.
  canceller.join();
  // Must precede the unplug: a refused send also runs the completion routine, which would send
  // again at once and be refused again without end.
  for (Cycling& c : cycles) InterlockedExchange(&c.stop, 1);
  host->Unplug();
  for (Cycling& c : cycles) {
    LARGE_INTEGER limit;
    // A negative time is relative and counts units of 100 ns, so this is 600 seconds, a ceiling
    // that turns a hang into a failed test.
    limit.QuadPart = -600LL * 10000000;
    EXPECT_EQ(KeWaitForSingleObject(&c.back, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    // The last completion is the one not sent again: with two resubmissions there were three sends
    // and three completions.
    EXPECT_EQ(c.completions, c.resubmissions + 1) << "every send came back exactly once";
    // The completion routine kept the IRP, so it is owned again and may be freed.
    IoFreeIrp(c.irp);
  }
  km::SetTimeScale(1);
}

TEST(HostDevicesDeathTest, AnIrpSentTwiceIsFatal) {
  // This style runs the child by starting the test program afresh, which suits code that uses
  // threads better than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UsbHost host;
        PDEVICE_OBJECT pdo = host.Plug(std::make_shared<TestDevice>());
        std::vector<uint8_t> data(6);
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, kNeverAnswer, 0, 0, data.data(), nullptr, 6, nullptr);
        // Room for two sends, so the second reaches the host.
        PIRP irp = IoAllocateIrp(2, FALSE);
        for (int i = 0; i < 2; ++i) {
          PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
          next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
          next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
          next->Parameters.Others.Argument1 = &urb;
          // With two locations the sends take CurrentLocation from 3 to 2 and then to 1, which
          // passes the checks in IoCallDriver; the message expected below comes from the host.
          IoCallDriver(pdo, irp);
        }
      },
      "sent twice");
}

TEST(HostDevices, EnumerationNeedsReadableDescriptors) {
  // Stalls every control request, so the descriptors cannot be read and Plug has to give up.
  struct Silent : TestDevice {
    usbmodel::ControlReply Control(const usbmodel::SetupPacket&, std::span<uint8_t>) override {
      return usbmodel::ControlReply::Stall();
    }
  };
  UsbHost host;
  EXPECT_EQ(host.Plug(std::make_shared<Silent>()), nullptr);
  EXPECT_FALSE(host.Connected());
  // The failed attempt must leave the port free for another device.
  EXPECT_NE(host.Plug(std::make_shared<TestDevice>()), nullptr);
  EXPECT_EQ(host.Plug(std::make_shared<TestDevice>()), nullptr) << "one port, one device";
}

}  // namespace
