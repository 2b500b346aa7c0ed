// The entry and the session triplets: state rules as a table, then the cases with more to them.
#include <cstring>
#include <string>

#include "acquire_record.h"
#include "manager_memory.h"
#include "source_fixture.h"

namespace {

// S and F keep a row of kCases on one line. TWRC_CANCEL and TWRC_NOTDSEVENT are spelled out where
// a row expects them.
constexpr TW_UINT16 S = TWRC_SUCCESS;
constexpr TW_UINT16 F = TWRC_FAILURE;
constexpr TW_UINT16 kUnknownImageDat = 0x0110;
// Paired with DG_AUDIO. The table expects TWCC_BADPROTOCOL for it in state 300 as well, where
// DAT_IMAGEINFO still answers TWCC_SEQERROR, so an unsupported group is not treated as a matter of
// state.
constexpr TW_UINT16 kAudioDat = 0x0201;

// One row is a starting state, one call and its whole expected outcome: return code, condition
// code and the state afterwards.
struct TripletCase {
  TW_INT32 state;
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 msg;
  // False passes a null pointer as the data. Some triplets accept that, such as MSG_CLOSEDS and
  // MSG_RESET; others must answer TWCC_BADVALUE.
  bool data;
  TW_UINT16 rc;
  // Not used when rc is TWRC_NOTDSEVENT, because the loop then expects the code that was there
  // before the call.
  TW_UINT16 condition;
  TW_INT32 next;
};

// Rows are independent, so their order is free. Several pairs pin the order of checks:
// DAT_SETUPFILEXFER MSG_GETCURRENT gives TWCC_SEQERROR in state 300 but TWCC_BADPROTOCOL in 400,
// so there the state is checked before the message. DAT_EVENT in state 400 works the other way:
// MSG_GET is already TWCC_BADPROTOCOL while MSG_PROCESSEVENT is TWCC_SEQERROR.
const TripletCase kCases[] = {
    {300, DG_CONTROL, DAT_IDENTITY, MSG_GET, true, S, 0, 300},
    {300, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, true, S, 0, 300},
    {300, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, true, S, 0, 400},
    {300, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, false, F, TWCC_BADVALUE, 300},
    {300, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, true, F, TWCC_BADPROTOCOL, 300},
    {300, DG_CONTROL, DAT_CAPABILITY, MSG_GET, true, F, TWCC_SEQERROR, 300},
    {300, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, true, F, TWCC_SEQERROR, 300},
    {300, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, true, F, TWCC_SEQERROR, 300},
    {300, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, true, F, TWCC_SEQERROR, 300},
    {300, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, true, F, TWCC_SEQERROR, 300},
    {300, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, true, F, TWCC_SEQERROR, 300},
    {300, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, true, F, TWCC_SEQERROR, 300},
    {300, DG_AUDIO, kAudioDat, MSG_GET, true, F, TWCC_BADPROTOCOL, 300},
    {400, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, true, F, TWCC_SEQERROR, 400},
    {400, DG_IMAGE, DAT_EVENT, MSG_PROCESSEVENT, true, F, TWCC_SEQERROR, 400},
    {400, DG_CONTROL, DAT_EVENT, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, true, F, TWCC_SEQERROR, 400},
    {400, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, true, S, 0, 300},
    {400, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, false, S, 0, 300},
    {400, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, true, S, 0, 600},
    {400, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, true, S, 0, 400},
    {400, DG_CONTROL, DAT_USERINTERFACE, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, true, S, 0, 400},
    {400, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, false, S, 0, 400},
    {400, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, true, F, TWCC_SEQERROR, 400},
    {400, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, true, F, TWCC_SEQERROR, 400},
    {400, DG_CONTROL, DAT_PENDINGXFERS, MSG_SET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, true, S, 0, 400},
    {400, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, true, S, 0, 400},
    {400, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, false, S, 0, 400},
    {400, DG_CONTROL, DAT_STATUS, MSG_SET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_STATUS, MSG_GET, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_XFERGROUP, MSG_GET, true, S, 0, 400},
    {400, DG_CONTROL, DAT_XFERGROUP, MSG_RESET, true, S, 0, 400},
    {400, DG_CONTROL, DAT_XFERGROUP, MSG_SET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_XFERGROUP, MSG_GET, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_CONTROL, DAT_CAPABILITY, MSG_GET, false, F, TWCC_BADVALUE, 400},
    {400, DG_CONTROL, DAT_PARENT, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, true, S, 0, 400},
    {400, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, true, F, TWCC_SEQERROR, 400},
    {400, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, true, F, TWCC_SEQERROR, 400},
    {400, DG_IMAGE, DAT_PALETTE8, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_IMAGE, kUnknownImageDat, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {400, DG_AUDIO, kAudioDat, MSG_GET, true, F, TWCC_BADPROTOCOL, 400},
    {500, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, true, TWRC_NOTDSEVENT, 0, 500},
    {500, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, false, F, TWCC_BADVALUE, 500},
    {500, DG_CONTROL, DAT_CAPABILITY, MSG_SET, true, F, TWCC_SEQERROR, 500},
    {500, DG_CONTROL, DAT_CAPABILITY, MSG_RESET, true, F, TWCC_SEQERROR, 500},
    {500, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, true, F, TWCC_SEQERROR, 500},
    {500, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, true, S, 0, 400},
    {500, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, false, F, TWCC_BADVALUE, 500},
    {500, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, true, F, TWCC_SEQERROR, 500},
    {500, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, true, S, 0, 500},
    {500, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, true, S, 0, 300},
    {500, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, true, S, 0, 500},
    {500, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, true, F, TWCC_SEQERROR, 500},
    {500, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, true, F, TWCC_SEQERROR, 500},
    {600, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, true, TWRC_CANCEL, 0, 700},
    {600, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, false, F, TWCC_BADVALUE, 600},
    {600, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, true, TWRC_CANCEL, 0, 700},
    {600, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, false, TWRC_CANCEL, 0, 700},
    {600, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_SET, false, F, TWCC_BADPROTOCOL, 600},
    {600, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, true, F, TWCC_SEQERROR, 600},
    {600, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, true, S, 0, 600},
    {600, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, false, S, 0, 500},
    {600, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, false, F, TWCC_BADVALUE, 600},
    {600, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, true, S, 0, 400},
    {600, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, true, S, 0, 600},
    {600, DG_CONTROL, DAT_XFERGROUP, MSG_GETDEFAULT, true, S, 0, 600},
    {600, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, true, S, 0, 300},
    {600, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, true, TWRC_NOTDSEVENT, 0, 600},
    {700, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, true, F, TWCC_SEQERROR, 700},
    {700, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, true, F, TWCC_SEQERROR, 700},
    {700, DG_CONTROL, DAT_XFERGROUP, MSG_GET, true, F, TWCC_SEQERROR, 700},
    {700, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, true, F, TWCC_SEQERROR, 700},
    {700, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, true, TWRC_CANCEL, 0, 700},
    {700, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, true, F, TWCC_SEQERROR, 700},
    {700, DG_CONTROL, DAT_CAPABILITY, MSG_GET, true, F, TWCC_BADCAP, 700},
    {700, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, true, S, 0, 700},
    {700, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, true, S, 0, 600},
    {700, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, true, S, 0, 400},
    {700, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, true, S, 0, 300},
    {700, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, true, TWRC_NOTDSEVENT, 0, 700},
};

TEST_F(SourceTest, TripletsFollowTheStateTable) {
  for (const TripletCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " group " << c.group << " dat 0x" << std::hex
                                    << c.dat << " msg 0x" << c.msg << (c.data ? "" : " without data"));
    // Without a fresh source for each row, the state, counts or opened application of one row
    // would decide the result of the next.
    ResetPictoraSource();
    Enter(c.state);
    SelectedCount = 2;  // so that MSG_ENDXFER leaves one picture
    TheApp().qa = 0;
    // One zeroed block stands for whichever record the triplet takes, and the zeros matter.
    // MSG_ENABLEDS reads ShowUI as 0 and goes from 400 straight to 600 without a window,
    // DAT_CAPABILITY sees capability 0 and answers TWCC_BADCAP, and DAT_EVENT finds a null message
    // pointer and answers TWRC_NOTDSEVENT.
    alignas(8) unsigned char buffer[512] = {};
    // MSG_OPENDS adopts the record it is given as the source's identity, so the buffer starts as a
    // copy of the present one instead of zeros.
    if (c.dat == DAT_IDENTITY) std::memcpy(buffer, &Pictora().core.SourceIdentity, sizeof(TW_IDENTITY));
    Pictora().core.LastConditionCode = 0x7777;  // a handler must set it
    EXPECT_EQ(Call(c.group, c.dat, c.msg, c.data ? buffer : nullptr), c.rc);
    // Rows that expect TWRC_FAILURE have next equal to state, so this also proves that a refused
    // call moves nothing.
    EXPECT_EQ(State(), c.next);
    // NOTDSEVENT leaves the code as it was; everything else sets it.
    const TW_UINT16 expected = c.rc == TWRC_NOTDSEVENT ? 0x7777 : c.condition;
    // The field has to be compared before Condition() is called, since reading the status clears
    // it. For a TWCC_SEQERROR row the field and the first Condition() both give that code, and the
    // second Condition() gives TWCC_SUCCESS.
    EXPECT_EQ(Pictora().core.LastConditionCode, expected);
    EXPECT_EQ(Condition(), expected);
    EXPECT_EQ(Condition(), TWCC_SUCCESS) << "status reading clears the code";
  }
}

// The caller is checked ahead of state, group, message and data. Each call below would be handled
// in some other way if it came from the application that opened the source.
TEST_F(SourceTest, AnotherApplicationIsRefusedBeforeAnythingElse) {
  Enter(kState5);
  TW_STATUS status{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status, &stranger), TWRC_FAILURE);
  // From the owner, a null record in state 5 would be TWCC_BADVALUE, as the table has it.
  EXPECT_EQ(Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, nullptr, &stranger), TWRC_FAILURE);
  EXPECT_EQ(Call(DG_AUDIO, kAudioDat, MSG_GET, nullptr, &stranger), TWRC_FAILURE);
  // From the owner this would succeed even with null data and drop the source to state 3. The
  // State() check below shows that the stranger's attempt did not.
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr, &stranger), TWRC_FAILURE);
  // A null application is refused like a foreign one. As the last of the five calls, it is the one
  // whose condition code is read below.
  EXPECT_EQ(DS_Entry(nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_FAILURE);
  EXPECT_EQ(State(), kState5);
  EXPECT_EQ(Condition(), TWCC_BADDEST);

  // Once closed, anyone may open.
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  TW_IDENTITY managed{};
  // The Id the manager assigns to the source travels in the record given to MSG_OPENDS, and must
  // turn up in SourceIdentity.
  managed.Id = 4;
  EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &managed, &stranger), TWRC_SUCCESS);
  // The opener becomes the one accepted application, which is why the close from app is refused
  // two lines further down.
  EXPECT_EQ(Pictora().core.AppIdentity.Id, stranger.Id);
  EXPECT_EQ(Pictora().core.SourceIdentity.Id, 4u);
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_FAILURE) << "app is the stranger now";
}

TEST_F(SourceTest, StatusHandsOutTheLastCodeOnce) {
  Enter(kState4);
  EXPECT_EQ(Control(DAT_PENDINGXFERS, MSG_ENDXFER, nullptr), TWRC_FAILURE);
  // Both fields start as 0xFFFF, so a field the handler forgot to write would show. Reserved has
  // to come back as 0.
  TW_STATUS status{0xFFFF, 0xFFFF};
  ASSERT_EQ(Control(DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
  EXPECT_EQ(status.ConditionCode, TWCC_SEQERROR);
  EXPECT_EQ(status.Reserved, 0);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
  // A DG_IMAGE call starts from success, so it never shows an older DG_CONTROL failure.
  EXPECT_EQ(Control(DAT_SETUPMEMXFER, MSG_SET, nullptr), TWRC_FAILURE);
  // The call before left TWCC_BADPROTOCOL unread. This one fails because of state 4, so the code
  // read next must be TWCC_SEQERROR and not the older one.
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
}

// Stands in for the camera window: a modeless dialog, created and shown as the opener does.
HWND MakeWindow(int show) {
  // "#32770" is the system's dialog class, so no class has to be registered. WS_POPUP without
  // WS_VISIBLE leaves the window hidden until ShowWindow applies the requested show value.
  const HWND w = CreateWindowA("#32770", "camera", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(w, show);
  return w;
}

// Closing is allowed straight from state 7, without MSG_ENDXFER or MSG_DISABLEDS first, and has to
// clean up the window by itself.
TEST_F(SourceTest, CloseFromTransferringKeepsThePendingCountAndDestroysTheWindow) {
  // The opener must be in place before MSG_ENABLEDS, which is the call that makes the window.
  SetCameraWindowOpener(MakeWindow);
  Open();
  TW_USERINTERFACE ui{1, 1, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  const HWND window = Pictora().core.window;
  ASSERT_TRUE(IsWindow(window));
  EXPECT_TRUE(IsWindowVisible(window));
  // State and count are written directly, so the test needs no real transfer. The window made by
  // MSG_ENABLEDS stays as it was.
  Pictora().core.SourceState = kState7;
  Pictora().core.PendingXfers = 3;
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState3);
  // Unlike MSG_DISABLEDS, which puts the count back to -1, closing leaves the 3 in place.
  EXPECT_EQ(Pictora().core.PendingXfers, 3);
  // Id 0 means that no application holds the source, so the next MSG_OPENDS may come from anyone.
  EXPECT_EQ(Pictora().core.AppIdentity.Id, 0u);
  EXPECT_FALSE(IsWindow(window));
  // The stored handle must go together with the window. A later MSG_ENABLEDS shows the window it
  // already has, and would otherwise be handed a destroyed one.
  EXPECT_EQ(Pictora().core.window, nullptr);
}

TEST_F(SourceTest, DisableFromReadyResetsTheCountAndHidesOnlyWhenAsked) {
  SetCameraWindowOpener(MakeWindow);
  Open();
  // The fields are ShowUI, ModalUI and hParent. ModalUI goes in as 1 so that the 0 written back by
  // the source can be seen.
  TW_USERINTERFACE ui{1, 1, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(ui.ModalUI, 0) << "the window is modeless";
  const HWND window = Pictora().core.window;
  Pictora().core.SourceState = kState6;
  Pictora().core.PendingXfers = 2;
  // ShowUI in the record given to MSG_DISABLEDS decides about hiding: 1 leaves the window visible,
  // 0 hides it.
  TW_USERINTERFACE keep{1, 0, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_DISABLEDS, &keep), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState4);
  // The announced 2 is dropped for -1, the value for an unknown number of pictures, while the
  // state goes from 6 to 4 without stopping at 5.
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  EXPECT_TRUE(IsWindowVisible(window));
  // Enabled again: the existing window is shown, not a second one made.
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(Pictora().core.window, window);
  TW_USERINTERFACE hide{0, 0, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_DISABLEDS, &hide), TWRC_SUCCESS);
  EXPECT_FALSE(IsWindowVisible(window));
  // Disabling hides the window at most. Destroying it is left to MSG_CLOSEDS, so the same window
  // can serve the next enable.
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(SourceTest, ProcessEventHandsTheCameraWindowItsOwnMessages) {
  SetCameraWindowOpener(MakeWindow);
  Open();
  TW_USERINTERFACE ui{1, 0, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  // A Tab key press addressed to the camera window. The source has to claim it with TWRC_DSEVENT,
  // and sets TWMessage to MSG_NULL because there is no notice to pass on.
  MSG own{Pictora().core.window, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  // 0xFFFF is a marker: it shows whether the source wrote TWMessage. A claimed event overwrites
  // it, an unclaimed one must leave it alone.
  TW_EVENT event{&own, 0xFFFF};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_NULL);
  // Same class and same thread as the camera window, so the source has to tell them apart by
  // handle.
  const HWND other = MakeWindow(SW_SHOWNORMAL);
  MSG foreign{other, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  TW_EVENT second{&foreign, 0xFFFF};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &second), TWRC_NOTDSEVENT);
  EXPECT_EQ(second.TWMessage, 0xFFFF);
  // A record whose message pointer is null is merely not ours. In the table a missing record is an
  // error, TWCC_BADVALUE.
  TW_EVENT empty{nullptr, 0xFFFF};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &empty), TWRC_NOTDSEVENT);
  // The source knows nothing of this window, so closing the source would not destroy it.
  DestroyWindow(other);
}

// No opener is set here and ShowUI is 1, so enabling has no window to show. The application learns
// of it from the return code and TWCC_LOWMEMORY alone, with neither a message box nor a notice.
TEST_F(SourceTest, EnableWithoutWindowFailsAndStaysOpen) {
  Open();
  TW_USERINTERFACE ui{1, 1, nullptr};
  EXPECT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(State(), kState4);
  EXPECT_EQ(Condition(), TWCC_LOWMEMORY);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(notifications.empty());
}

TEST_F(SourceTest, EnableOnAShallowDisplayShowsTheColourMessageAndCancels) {
  SetCameraWindowOpener(MakeWindow);
  // Four bits per pixel give 2^4 = 16 colours, short of the 256 that the colour message asks for.
  SetPixelBitsProc([] { return 4; });
  Open();
  TW_USERINTERFACE ui{1, 1, nullptr};
  // The result is TWRC_CANCEL and not TWRC_FAILURE, although the condition code is the same
  // TWCC_LOWMEMORY as when no window could be made.
  EXPECT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_CANCEL);
  EXPECT_EQ(State(), kState4);
  EXPECT_EQ(Condition(), TWCC_LOWMEMORY);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], static_cast<UINT>(MB_OK | MB_ICONHAND));
  // An opener is set, yet there is no window: the colour depth is checked before the opener gets
  // its turn.
  EXPECT_EQ(Pictora().core.window, nullptr);
}

// With ShowUI 0 nobody can press a transfer button, so MSG_ENABLEDS itself sends MSG_XFERREADY and
// passes through state 5 to 6 in one call.
TEST_F(SourceTest, EnableWithoutInterfaceAnnouncesTheTransferAtOnce) {
  Open();
  TW_USERINTERFACE ui{0, 1, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState6);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].origin, 3u) << "our Id as the manager gave it";
  EXPECT_EQ(notifications[0].destination, app.Id);
  EXPECT_EQ(notifications[0].msg, MSG_XFERREADY);
  EXPECT_EQ(Pictora().core.window, nullptr);

}

// A manager that does not carry the notices (one that knows nothing of the session) fails
// neither the enable nor the close request: each comes with the application's next
// MSG_PROCESSEVENT of the wake-up the source posted, and never with the application's own events
// or another source's wake-up.
TEST_F(SourceTest, NoticesTheManagerRefusesComeByProcessEvent) {
  MSG message;
  // Peeking makes Windows create the message queue of this thread. A message posted to a thread
  // without a queue is lost.
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue, as an application has
  // Wake-ups left over from earlier tests are drained, or the check for a new one below could be
  // satisfied by an old one.
  while (TakeNoticeWakeUp(message)) {
  }
  Open();
  // The manager still receives the notice and records it, but answers that it failed. That is what
  // sends the source to its own wake-up.
  managerAnswer = TWRC_FAILURE;
  TW_USERINTERFACE ui{0, 1, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState6);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
  ASSERT_EQ(notifications.size(), 1u) << "the manager was asked first";

  MSG own{nullptr, WM_TIMER, 1, 0, 0, {}};
  TW_EVENT event{&own, MSG_NULL};
  // The timer message belongs to the application. It must pass unclaimed and the waiting
  // MSG_XFERREADY must survive it.
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
  // Another open source's wake-up, in the same queue: its notice is not ours to spend.
  MSG others{nullptr, WM_NULL, kNoticeWakeUp, 1, 0, {}};
  // It carries kNoticeWakeUp as well, with 1 as its lParam, so that value by itself must not be
  // enough for the source to claim the message.
  event = TW_EVENT{&others, MSG_NULL};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
  ASSERT_TRUE(TakeNoticeWakeUp(message)) << "nothing wakes the application's loop";
  // The message handed in is the very one taken from the queue, as an application's loop would do
  // it.
  event = TW_EVENT{&message, MSG_NULL};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_XFERREADY);

  // Ends the announced transfer and returns to state 5, so that the close request starts from an
  // enabled source with nothing pending.
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_RESET, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(NotifyCloseDSReq(), TWRC_SUCCESS);
  ASSERT_TRUE(TakeNoticeWakeUp(message));
  event = TW_EVENT{&message, MSG_NULL};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_CLOSEDSREQ);
  // The same wake-up offered again is still claimed, but brings MSG_NULL: the close request is
  // delivered once and not repeated.
  event = TW_EVENT{&message, MSG_NULL};
  EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT) << "our own wake-up, spent";
  EXPECT_EQ(event.TWMessage, MSG_NULL);
}

// A TWAIN 2 manager gives its entry point before MSG_OPENDS: the notifications go through its
// entry (no other is set here), and the containers handed over are blocks of its memory.
TEST_F(SourceTest, TwainTwoManagersEntryPointCarriesNoticesAndMemory) {
  // DF_DS2 in SupportedGroups is how a source tells a TWAIN 2 manager that it understands
  // DAT_ENTRYPOINT.
  EXPECT_EQ(Pictora().core.SourceIdentity.SupportedGroups & DF_DS2, DF_DS2);
  // With the fixture's entry removed, any notice seen below must have come through the entry point
  // record.
  SetSourceManagerEntry(nullptr);
  TW_ENTRYPOINT given = ManagerMemory::EntryPoint(FakeManager);
  TW_ENTRYPOINT shortRecord = given;
  // One byte less than the full record. Size has to be checked before the function pointers in it
  // are used.
  shortRecord.Size = sizeof given - 1;
  EXPECT_EQ(Control(DAT_ENTRYPOINT, MSG_SET, &shortRecord), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(Control(DAT_ENTRYPOINT, MSG_GET, &given), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADPROTOCOL);
  // Accepted in state 3, so it has to come before Open(). The same record is refused with
  // TWCC_SEQERROR once the session is open.
  ASSERT_EQ(Control(DAT_ENTRYPOINT, MSG_SET, &given), TWRC_SUCCESS);
  Open();
  EXPECT_EQ(Control(DAT_ENTRYPOINT, MSG_SET, &given), TWRC_FAILURE) << "not while a session is open";
  EXPECT_EQ(Condition(), TWCC_SEQERROR);

  TW_USERINTERFACE ui{0, 1, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].msg, MSG_XFERREADY);

  for (TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT}) {
    // The container type and handle go in empty, and the source fills them. The handle returned
    // must be a block that the manager's allocator made.
    TW_CAPABILITY cap{ICAP_PIXELTYPE, 0, nullptr};
    ASSERT_EQ(Control(DAT_CAPABILITY, msg, &cap), TWRC_SUCCESS);
    EXPECT_TRUE(ManagerMemory::TakeOurs(cap.hContainer)) << msg;
  }
  // Both containers have been taken by now, so an entry still in the list would be a block that
  // the source allocated and left behind.
  EXPECT_TRUE(ManagerMemory::live.empty());
}

TEST_F(SourceTest, NotificationsWithoutApplicationNameIdZero) {
  managerAnswer = TWRC_FAILURE;
  // In state 3 there is no session that could fetch the notice later, so the manager's refusal is
  // returned. With a session open, the test above expects success for the same refusal.
  EXPECT_EQ(NotifyXferReady(), TWRC_FAILURE);
  EXPECT_EQ(State(), kState3);
  EXPECT_EQ(Pictora().core.LastConditionCode, TWCC_OPERATIONERROR);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].destination, 0u);

  managerAnswer = TWRC_SUCCESS;
  Enter(kState5);
  // Asking to be closed changes no state by itself, whereas NotifyXferReady() below moves the
  // source from 5 to 6.
  EXPECT_EQ(NotifyCloseDSReq(), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState5) << "the application answers with DISABLEDS and CLOSEDS";
  EXPECT_EQ(notifications.back().msg, MSG_CLOSEDSREQ);
  EXPECT_EQ(Pictora().core.LastConditionCode, TWCC_SUCCESS);
  EXPECT_EQ(NotifyXferReady(), TWRC_SUCCESS);
  EXPECT_EQ(State(), kState6);
}

// The notifications hold TWAIN_32 (the one beside the program) from the first that needs it
// until the source is closed; the next session looks it up again.
TEST_F(SourceTest, TheSourceManagerIsHeldFromItsFirstNotificationUntilClosing) {
  // Without a given entry the source has to find the manager in TWAIN_32.dll on its own.
  SetSourceManagerEntry(nullptr);
  // A precondition: if something else in the process already held the library, the checks for
  // loading and releasing would prove nothing.
  ASSERT_EQ(GetModuleHandleA("TWAIN_32.dll"), nullptr);
  // The second round shows that closing leaves the source able to load the library again, not
  // stuck with an entry into an unloaded one.
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    Enter(kState5);
    NotifyCloseDSReq();  // whatever the manager makes of an application it never opened
    EXPECT_NE(GetModuleHandleA("TWAIN_32.dll"), nullptr);
    ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
    EXPECT_EQ(GetModuleHandleA("TWAIN_32.dll"), nullptr) << "held past closing";
  }
}

// With three pictures listed and the second being transferred. Without an announced count the
// list ends the acquisition; every end forgets the list.
TEST_F(SourceTest, EndXferCountsDown) {
  struct Case {
    // -1 stands for a count that was not announced; the length of the list then decides when to
    // stop.
    TW_INT16 pending;
    std::int32_t cursor;
    TW_UINT16 count;
    TW_INT32 next;
    TW_INT16 pendingAfter;
    std::int32_t cursorAfter;
    std::int32_t selectedAfter;
  };
  // With 3 pending, one is done: 2 are reported, the cursor goes from 1 to 2 and the list of three
  // stays. With 1, nothing is left, so state 5 follows and count, cursor and list are reset. A
  // pending 0 ends the same way and does not count below zero. With -1 at cursor 1 the next
  // position 2 is still inside the list, and -1 is reported as 0xFFFF in the unsigned field; at
  // cursor 2 the next would be 3, past the end.
  const Case cases[] = {
      {1, 1, 0, kState5, -1, 0, 0},
      {0, 1, 0, kState5, -1, 0, 0},
      {3, 1, 2, kState6, 2, 2, 3},
      {-1, 1, 0xFFFF, kState6, -1, 2, 3},
      {-1, 2, 0, kState5, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pending << " at " << c.cursor);
    ResetPictoraSource();
    Enter(kState7, c.pending);
    // List and cursor are set after the reset and Enter(), which would otherwise be free to
    // overwrite them.
    SelectedCount = 3;
    PictureCursor = c.cursor;
    // Count holds a marker that must be replaced, Reserved one that must survive.
    TW_PENDINGXFERS pending{0x5555, 0x12345678};
    ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, c.count);
    EXPECT_EQ(pending.Reserved, 0x12345678u) << "EOJ is never written";
    EXPECT_EQ(State(), c.next);
    EXPECT_EQ(Pictora().core.PendingXfers, c.pendingAfter);
    EXPECT_EQ(PictureCursor, c.cursorAfter);
    EXPECT_EQ(SelectedCount, c.selectedAfter);
  }
}

TEST_F(SourceTest, ResetEndsTheAcquisitionAndForgetsItsList) {
  Enter(kState6, 4);
  SelectedCount = 4;
  PictureCursor = 2;
  // The 9 has to be overwritten. The application is told 0 while the source stores -1 for itself,
  // ready for an acquisition of unknown length.
  TW_PENDINGXFERS pending{9, 0};
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  EXPECT_EQ(SelectedCount, 0);
  EXPECT_EQ(PictureCursor, 0);
  EXPECT_EQ(State(), kState5);
}

// The name expected as the default, TWAIN.TMP in the Windows directory, for example
// C:\WINDOWS\TWAIN.TMP. The directory is asked for at run time because it differs between
// machines.
std::string DefaultTransferFile() {
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  return std::string(windows) + "\\TWAIN.TMP";
}

TEST_F(SourceTest, FileTransferSetupKeepsItsDefaultUntilSet) {
  Enter(kState4);
  TW_SETUPFILEXFER first{}, second{};
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &first), TWRC_SUCCESS);
  // Reading twice checks that the first read, which may be what fills in the default, does not
  // alter what later reads give.
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &second), TWRC_SUCCESS);
  EXPECT_EQ(DefaultTransferFile(), first.FileName);
  EXPECT_STREQ(first.FileName, second.FileName);
  EXPECT_EQ(second.Format, TWFF_TIFF);
  EXPECT_EQ(second.VRefNum, -1);

  TW_SETUPFILEXFER mine{};
  // All 256 bytes of the name are used up. The source has to keep 255 of them and end the string
  // itself, or reading the name back would run past the field.
  std::memset(mine.FileName, 'x', sizeof mine.FileName);  // no terminator
  mine.Format = TWFF_BMP;
  mine.VRefNum = 5;
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &mine), TWRC_SUCCESS);
  TW_SETUPFILEXFER back{};
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &back), TWRC_SUCCESS);
  EXPECT_EQ(std::string(back.FileName), std::string(255, 'x'));
  EXPECT_EQ(back.Format, TWFF_BMP);
  EXPECT_EQ(back.VRefNum, 5);

  TW_SETUPFILEXFER defaults{};
  // Reports the default without storing it, so the MSG_GET that follows still finds the BMP setup.
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GETDEFAULT, &defaults), TWRC_SUCCESS);
  EXPECT_EQ(DefaultTransferFile(), defaults.FileName);
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &back), TWRC_SUCCESS);
  EXPECT_EQ(back.Format, TWFF_BMP) << "GETDEFAULT leaves the stored setup";

  TW_SETUPFILEXFER untouched{};
  // 77 is a marker: MSG_RESET restores the stored setup but does not write to the caller's record.
  // That fits the table, where it accepts null data.
  untouched.VRefNum = 77;
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_RESET, &untouched), TWRC_SUCCESS);
  EXPECT_EQ(untouched.VRefNum, 77);
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &back), TWRC_SUCCESS);
  EXPECT_EQ(DefaultTransferFile(), back.FileName);
  EXPECT_EQ(back.Format, TWFF_TIFF);
}

// A format no file transfer writes is refused, and the stored setup stays as it was.
TEST_F(SourceTest, FileTransferSetupRefusesFormatsItCannotWrite) {
  Enter(kState4);
  TW_SETUPFILEXFER mine{};
  std::strcpy(mine.FileName, "C:\\picture.bmp");
  mine.Format = TWFF_BMP;
  // A valid setup is stored first, so that a refused one has something to damage.
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &mine), TWRC_SUCCESS);
  for (const TW_UINT16 format : {TW_UINT16{1}, TW_UINT16{4}, TW_UINT16{7}, TW_UINT16{0xFFFF}}) {
    SCOPED_TRACE(format);
    TW_SETUPFILEXFER other{};
    // Name and format both differ from the stored setup. If the source copied the name before
    // checking the format, "C:\\other.jpg" would turn up in the read below.
    std::strcpy(other.FileName, "C:\\other.jpg");
    other.Format = format;
    EXPECT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &other), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
    TW_SETUPFILEXFER back{};
    ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &back), TWRC_SUCCESS);
    EXPECT_STREQ(back.FileName, "C:\\picture.bmp");
    EXPECT_EQ(back.Format, TWFF_BMP);
  }
}

TEST_F(SourceTest, FileTransferFillsAnEmptySetupFirst) {
  Enter(kState6);
  // No setup was made in this session. The default name must be stored before the transfer starts,
  // even though the transfer then ends in TWRC_CANCEL.
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_CANCEL) << "nothing is selected";
  EXPECT_EQ(DefaultTransferFile(), Pictora().core.FileXferSetup.FileName);
}

TEST_F(SourceTest, MemoryTransferSetupAndTransferGroup) {
  Enter(kState5);
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(Control(DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  // The three sizes keep the order an application relies on: 65535 at least, 131072 preferred,
  // 921600 at most.
  EXPECT_EQ(setup.MinBufSize, 65535u);
  EXPECT_EQ(setup.MaxBufSize, 921600u);
  EXPECT_EQ(setup.Preferred, 131072u);
  for (const TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET}) {
    // Starts at 0 so that DG_IMAGE can come only from the source. MSG_RESET fills it in like the
    // three reading messages.
    TW_UINT32 group = 0;
    ASSERT_EQ(Control(DAT_XFERGROUP, msg, &group), TWRC_SUCCESS);
    EXPECT_EQ(group, DG_IMAGE);
  }
  TW_UINT32 group = DG_IMAGE;
  // Refused even though the group asked for is the one in force, so it is MSG_SET that is not
  // supported, not the value.
  EXPECT_EQ(Control(DAT_XFERGROUP, MSG_SET, &group), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADPROTOCOL);
}

}  // namespace
