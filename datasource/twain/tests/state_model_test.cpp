// Random triplet sequences against a small model of the state table: the source must agree
// with the model on every return code, condition code and state, and never crash. A data
// pointer that a triplet needs but does not get is answered with TWCC_BADVALUE.
#include <cstring>
#include <random>

#include "containers.h"
#include "source_fixture.h"

namespace {

constexpr TW_UINT16 S = TWRC_SUCCESS;
constexpr TW_UINT16 F = TWRC_FAILURE;

struct Triplet {
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 msg;
};

// Covers supported triplets and ones to be refused: wrong messages, unknown data types, and groups
// other than DG_CONTROL and DG_IMAGE. MSG_PROCESSEVENT appears under DG_IMAGE as well, because the
// model answers it before looking at the group.
const Triplet kTriplets[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET},           {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},       {DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS}, {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_GET},      {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},   {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_SET},       {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_RESET},     {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT}, {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET},    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETCURRENT},
    {DG_CONTROL, DAT_STATUS, MSG_GET},             {DG_CONTROL, DAT_STATUS, MSG_SET},
    {DG_CONTROL, DAT_XFERGROUP, MSG_GET},          {DG_CONTROL, DAT_XFERGROUP, MSG_GETCURRENT},
    {DG_CONTROL, DAT_XFERGROUP, MSG_RESET},        {DG_CONTROL, DAT_XFERGROUP, MSG_SET},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET},         {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT},  {DG_CONTROL, DAT_CAPABILITY, MSG_SET},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET},       {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT},     {DG_IMAGE, DAT_IMAGEINFO, MSG_PROCESSEVENT},
    {DG_CONTROL, DAT_EVENT, MSG_GET},              {DG_CONTROL, DAT_PARENT, MSG_OPENDSM},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET},            {DG_IMAGE, DAT_IMAGEINFO, MSG_SET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET},          {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET},          {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT},   {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},      {DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_SET},      {DG_IMAGE, DAT_PALETTE8, MSG_GET},
    {DG_AUDIO, 0x0201, MSG_GET},                   {0x0008, DAT_STATUS, MSG_GET},
};

// What the source should do, written from the state table rather than from the handlers.
struct Model {
  // States are a hundred times the TWAIN numbers: 300 is state 3, loaded but not open, and 700 is
  // state 7, transferring.
  TW_INT32 state = 300;
  TW_UINT16 condition = 0;
  // 0 means nobody is connected, so the Ids used by the test must not be 0. It is non-zero exactly
  // when state is above 300: opening and closing change both together, and the test sets both at
  // the start.
  TW_UINT32 app = 0;  // Id of the connected application
  TW_INT16 pending = -1;

  struct Call {
    Triplet t;
    TW_UINT32 origin;
    bool data;
    bool showUI;
    TW_UINT16 cap;  // Cap field of a DAT_CAPABILITY record
    TW_INT16 setCount;  // value of a CAP_XFERCOUNT one value
    // Run does not read this: the expected result is the same whether the manager takes a notice
    // or refuses it.
    bool managerAccepts;
  };

  TW_UINT16 Fail(TW_UINT16 code) {
    condition = code;
    return F;
  }
  TW_UINT16 Ok() {
    condition = 0;
    return S;
  }
  bool In(TW_INT32 low, TW_INT32 high) const { return state >= low && state <= high; }

  TW_UINT16 Run(const Call& c) {
    const Triplet& t = c.t;
    // Comes before everything else, so a stranger gets TWCC_BADDEST even for DAT_STATUS or an
    // unknown group. With nobody connected any origin passes, and the one that sends MSG_OPENDS
    // becomes the application: if that was Id 8, calls from 7 are refused afterwards.
    if (app != 0 && c.origin != app) return Fail(TWCC_BADDEST);
    if (t.msg == MSG_PROCESSEVENT) {
      if (!In(500, 700)) return Fail(TWCC_SEQERROR);
      if (!c.data) return Fail(TWCC_BADVALUE);
      // The condition code is left as it was: if an earlier failure set TWCC_SEQERROR, that code
      // still stands after this return.
      return TWRC_NOTDSEVENT;
    }
    if (t.group == DG_CONTROL) return Control(c);
    // Cleared before the image part runs, because a transfer answered with TWRC_CANCEL goes
    // through neither Ok nor Fail and must leave 0 behind.
    condition = 0;
    if (t.group == DG_IMAGE) return Image(c);
    return Fail(TWCC_BADPROTOCOL);
  }

  TW_UINT16 Control(const Call& c) {
    const TW_UINT16 msg = c.t.msg;
    switch (c.t.dat) {
      case DAT_IDENTITY:
        if (msg == MSG_GET) return c.data ? Ok() : Fail(TWCC_BADVALUE);
        if (msg == MSG_OPENDS) {
          // The state is tested before the connection, so a second MSG_OPENDS from the same
          // application gets TWCC_SEQERROR.
          if (state != 300) return Fail(TWCC_SEQERROR);
          if (app != 0) return Fail(TWCC_MAXCONNECTIONS);
          if (!c.data) return Fail(TWCC_BADVALUE);
          app = c.origin;
          state = 400;
          return Ok();
        }
        // Accepted in every state and without data, even when nothing is open. pending is not
        // touched: a count of 2 is still there after the next MSG_OPENDS.
        if (msg == MSG_CLOSEDS) {
          app = 0;
          state = 300;
          return Ok();
        }
        return Fail(TWCC_BADPROTOCOL);
      case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS) {
          if (state != 400) return Fail(TWCC_SEQERROR);
          if (!c.data) return Fail(TWCC_BADVALUE);
          if (c.showUI) return Fail(TWCC_LOWMEMORY);  // no camera window yet
          // Whether the manager carries the notice or not: it waits for MSG_PROCESSEVENT then.
          state = 600;
          return Ok();
        }
        if (msg == MSG_DISABLEDS) {
          // In state 4 the answer comes before the data check, so a null pointer succeeds here but
          // not in states 5 to 7. The count is dropped only from state 6 on; disabling in state 5
          // keeps it.
          if (state == 400) return Ok();
          if (!In(500, 700)) return Fail(TWCC_SEQERROR);
          if (!c.data) return Fail(TWCC_BADVALUE);
          if (state >= 600) pending = -1;
          state = 400;
          return Ok();
        }
        return Fail(TWCC_BADPROTOCOL);
      case DAT_PENDINGXFERS:
        if (msg == MSG_GET) return In(400, 700) ? Ok() : Fail(TWCC_SEQERROR);
        if (msg == MSG_ENDXFER) {
          if (!In(600, 700)) return Fail(TWCC_SEQERROR);
          if (!c.data) return Fail(TWCC_BADVALUE);
          // With 3 announced the count becomes 2 and the state is 6 again. With 1 it reaches 0,
          // which ends the acquisition: state 5 and the count back at -1. A count of -1, or the 0
          // that a cancelled transfer leaves, ends it the same way.
          if (pending > 0) --pending;
          if (pending < 0) pending = 0;  // no count announced: it ends with the list, empty here
          if (pending != 0) {
            state = 600;
          } else {
            pending = -1;
            state = 500;
          }
          return Ok();
        }
        if (msg == MSG_RESET) {
          if (!In(600, 700)) return Fail(TWCC_SEQERROR);
          pending = -1;
          state = 500;
          return Ok();
        }
        return Fail(TWCC_BADPROTOCOL);
      case DAT_SETUPMEMXFER:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        if (!In(400, 600)) return Fail(TWCC_SEQERROR);
        return c.data ? Ok() : Fail(TWCC_BADVALUE);
      case DAT_SETUPFILEXFER:
        // The state comes before the message here, unlike for DAT_SETUPMEMXFER: MSG_GETCURRENT in
        // state 3 gives TWCC_SEQERROR, not TWCC_BADPROTOCOL. MSG_RESET needs no data.
        if (!In(400, 600)) return Fail(TWCC_SEQERROR);
        if (msg == MSG_RESET) return Ok();
        if (msg != MSG_GET && msg != MSG_GETDEFAULT && msg != MSG_SET) return Fail(TWCC_BADPROTOCOL);
        return c.data ? Ok() : Fail(TWCC_BADVALUE);
      case DAT_STATUS:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        // A successful read clears the code, so the test looks at LastConditionCode directly;
        // asking through this triplet would change what later steps see.
        return c.data ? Ok() : Fail(TWCC_BADVALUE);
      case DAT_XFERGROUP:
        if (msg == MSG_SET) return Fail(TWCC_BADPROTOCOL);
        if (!In(400, 600)) return Fail(TWCC_SEQERROR);
        return c.data ? Ok() : Fail(TWCC_BADVALUE);
      case DAT_CAPABILITY: {
        const bool get = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT;
        if (get) {
          if (!In(400, 700)) return Fail(TWCC_SEQERROR);
        } else if (msg == MSG_SET || msg == MSG_RESET) {
          if (state != 400) return Fail(TWCC_SEQERROR);
        } else {
          return Fail(TWCC_BADPROTOCOL);
        }
        // The order of the checks decides the code: an unknown Cap with a null pointer gives
        // TWCC_BADVALUE in state 4, but TWCC_SEQERROR in state 3.
        if (!c.data) return Fail(TWCC_BADVALUE);
        if (c.cap != CAP_XFERCOUNT) return Fail(TWCC_BADCAP);
        if (msg == MSG_SET) pending = c.setCount;
        if (msg == MSG_RESET) pending = -1;
        return Ok();
      }
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }

  TW_UINT16 Image(const Call& c) {
    const TW_UINT16 msg = c.t.msg;
    switch (c.t.dat) {
      case DAT_IMAGEINFO:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        if (!In(600, 700)) return Fail(TWCC_SEQERROR);
        // Nothing is ever selected here, so there is never a picture to describe.
        return Fail(c.data ? TWCC_SEQERROR : TWCC_BADVALUE);
      case DAT_IMAGELAYOUT:
        if (msg == MSG_GET || msg == MSG_GETDEFAULT) {
          if (!In(400, 600)) return Fail(TWCC_SEQERROR);
        } else if (msg == MSG_SET || msg == MSG_RESET) {
          if (state != 400) return Fail(TWCC_SEQERROR);
        } else {
          return Fail(TWCC_BADPROTOCOL);
        }
        return c.data ? Ok() : Fail(TWCC_BADVALUE);
      case DAT_IMAGEMEMXFER:
      case DAT_IMAGENATIVEXFER:
      case DAT_IMAGEFILEXFER:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        if (!In(600, 700)) return Fail(TWCC_SEQERROR);
        // A file transfer takes no data, so only the memory and native ones can fail on a null
        // pointer, and they do so before state and count change.
        if (!c.data && c.t.dat != DAT_IMAGEFILEXFER) return Fail(TWCC_BADVALUE);
        state = 700;
        pending = 0;  // nothing to transfer: the next MSG_ENDXFER ends the acquisition
        return TWRC_CANCEL;
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
};

class StateModelTest : public SourceTest {};

TEST_F(StateModelTest, RandomSequencesAgreeWithTheModel) {
  // A fixed seed and plain remainders of std::mt19937, whose output the C++ standard fixes, give
  // the same sequences on every run.
  std::mt19937 random(20010221);
  const TW_INT32 states[] = {300, 400, 500, 600, 700};
  const TW_INT16 counts[] = {-1, 0, 1, 2, 3};
  int calls = 0;
  for (int sequence = 0; sequence < 2000; ++sequence) {
    ResetPictoraSource();
    Model model;
    model.state = states[random() % 5];
    model.pending = counts[random() % 5];
    // Open needs state 3 and moves the state itself. So the chosen values are written after it,
    // the same ones into source and model.
    if (model.state > 300) {
      Open();
      model.app = app.Id;
    }
    Pictora().core.SourceState = model.state;
    Pictora().core.PendingXfers = model.pending;
    Pictora().core.LastConditionCode = model.condition = 0;

    for (int step = 0; step < 25; ++step, ++calls) {
      Model::Call c{};
      c.t = kTriplets[random() % std::size(kTriplets)];
      c.origin = random() % 8 == 0 ? stranger.Id : app.Id;
      c.data = random() % 6 != 0;
      c.showUI = random() % 3 == 0;
      c.cap = random() % 4 == 0 ? ICAP_ORIENTATION : CAP_XFERCOUNT;  // one the source does not answer
      c.setCount = counts[random() % 5];
      c.managerAccepts = random() % 4 != 0;
      managerAnswer = c.managerAccepts ? TWRC_SUCCESS : TWRC_FAILURE;

      // Room for the largest record a triplet writes.
      alignas(8) unsigned char buffer[512] = {};
      TW_IDENTITY origin{};
      origin.Id = c.origin;
      HGLOBAL sent = nullptr;
      if (c.t.dat == DAT_IDENTITY) std::memcpy(buffer, &Pictora().core.SourceIdentity, sizeof(TW_IDENTITY));
      if (c.t.dat == DAT_USERINTERFACE) reinterpret_cast<TW_USERINTERFACE*>(buffer)->ShowUI = c.showUI;
      auto* cap = reinterpret_cast<TW_CAPABILITY*>(buffer);
      if (c.t.dat == DAT_CAPABILITY) {
        cap->Cap = c.cap;
        if (c.t.msg == MSG_SET) {
          // Built even when c.data is false and the source gets a null pointer, so the handle is
          // kept in sent to be freed whatever happens.
          ASSERT_EQ(hbTWSetOneValue(cap, TWTY_INT16, &c.setCount), 0);
          sent = cap->hContainer;
        }
      }

      const TW_UINT16 expected = model.Run(c);
      const TW_UINT16 rc = DS_Entry(&origin, c.t.group, c.t.dat, c.t.msg, c.data ? buffer : nullptr);
      // The source may put a container of its own into the record. Comparing with sent frees both
      // when they differ and neither twice when they are the same. This comes before the
      // assertions, as a failed ASSERT_EQ leaves the test at once.
      if (c.t.dat == DAT_CAPABILITY && cap->hContainer && cap->hContainer != sent) GlobalFree(cap->hContainer);
      if (sent) GlobalFree(sent);

      SCOPED_TRACE(testing::Message() << "sequence " << sequence << " step " << step << " group " << c.t.group
                                      << " dat 0x" << std::hex << c.t.dat << " msg 0x" << c.t.msg
                                      << (c.data ? "" : " no data") << (c.origin == app.Id ? "" : " stranger"));
      // Comparing everything after each step stops at the first difference, before later steps can
      // cover it up.
      ASSERT_EQ(rc, expected);
      ASSERT_EQ(Pictora().core.LastConditionCode, model.condition);
      ASSERT_EQ(Pictora().core.SourceState, model.state);
      ASSERT_EQ(Pictora().core.PendingXfers, model.pending);
      ASSERT_EQ(Pictora().core.AppIdentity.Id, model.app);
    }
  }
  EXPECT_EQ(calls, 50000);
}

}  // namespace
