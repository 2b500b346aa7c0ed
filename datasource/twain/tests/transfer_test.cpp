// The three transfers of the synthetic camera picture: what reaches the application, what the
// camera window hears, and that no buffer of the application is written past its end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tiff_header.h"
#include "transfer_fixture.h"
#include "transfers.h"

namespace {

// Takes the source through acquisitions of synthetic pictures and checks the bytes the application
// receives, the messages the camera window records and the state the source is left in. Select
// brings the source to state 6, a helper then makes the image call, and MSG_ENDXFER moves on to
// the next picture. Pixels are compared with PixelAt, whose channels depend on picture number,
// column and row. The recorded reads and messages are static, so tests that select again in a loop
// call Restart first. Buffers checked for stray writes are filled with this byte beforehand, so a
// changed byte shows where a transfer wrote.
constexpr BYTE kUntouched = 0xCD;

// One memory call as it came back. The descriptor still holds the address of the buffer inside
// Strips, which is gone once Strips returns, so read the counts and offsets here but not through
// xfer.Memory.
struct Strip {
  TW_UINT16 rc;
  TW_IMAGEMEMXFER xfer;
};


class MemoryTransferTest : public TransferTest {
 protected:
  // Memory strips of `length` bytes until the last; their rows land in `picture` by YOffset.
  std::vector<Strip> Strips(TW_UINT32 length, std::vector<BYTE>& picture, DWORD stride) {
    std::vector<Strip> strips;
    // The 64 bytes after `length` are a guard zone: the source is told only of `length`, so a
    // strip that runs over lands here and is reported instead of damaging the heap.
    std::vector<BYTE> buffer(length + 64);
    // TWRC_SUCCESS means more strips follow and TWRC_XFERDONE marks the last. The limit of 1000
    // calls keeps a source that never finishes from hanging the test.
    for (int call = 0; call < 1000; ++call) {
      std::fill(buffer.begin(), buffer.end(), kUntouched);
      TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), length);
      const TW_UINT16 rc = Memory(xfer);
      // Stored before the return code is looked at, so a failed call is also in the result and the
      // caller sees its code.
      strips.push_back({rc, xfer});
      if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
      for (std::size_t i = length; i < buffer.size(); ++i) {
        if (buffer[i] != kUntouched) {
          ADD_FAILURE() << "strip " << call << " wrote past its buffer at " << i;
          break;
        }
      }
      // Rows that would fall below the picture are dropped, so a wrong YOffset cannot write
      // outside `picture`. Source rows are BytesPerRow apart but `stride` bytes are copied, so
      // `stride` must not be zero or exceed BytesPerRow.
      for (TW_UINT32 r = 0; r < xfer.Rows && xfer.YOffset + r < picture.size() / stride; ++r) {
        std::copy_n(buffer.begin() + r * xfer.BytesPerRow, stride,
                    picture.begin() + static_cast<std::ptrdiff_t>((xfer.YOffset + r) * stride));
      }
      if (rc == TWRC_XFERDONE) break;
    }
    return strips;
  }
};

TEST_F(MemoryTransferTest, StripsOfTheCameraPicture) {
  // Buffers above the strip limit make the same strips as the limit itself.
  for (const TW_UINT32 length : {65536u, 131072u, 65535u}) {
    SCOPED_TRACE(length);
    Restart();
    Select({7});
    std::vector<BYTE> picture(640 * 3 * 480);
    const auto strips = Strips(length, picture, 640 * 3);
    // 480 rows in strips of 34 make 14 full strips, 476 rows in all, and a fifteenth with the 4
    // rows left, 7,680 bytes.
    ASSERT_EQ(strips.size(), 15u);
    for (std::size_t i = 0; i < strips.size(); ++i) {
      SCOPED_TRACE(i);
      const TW_IMAGEMEMXFER& x = strips[i].xfer;
      const bool last = i == 14;
      EXPECT_EQ(strips[i].rc, last ? TWRC_XFERDONE : TWRC_SUCCESS);
      EXPECT_EQ(x.Compression, TWCP_NONE);
      EXPECT_EQ(x.BytesPerRow, 1920u);
      EXPECT_EQ(x.Columns, 640u);
      EXPECT_EQ(x.Rows, last ? 4u : 34u);
      EXPECT_EQ(x.XOffset, 0u);
      EXPECT_EQ(x.YOffset, 34u * i);
      EXPECT_EQ(x.BytesWritten, last ? 7680u : 65280u);
    }
    EXPECT_EQ(strips.back().xfer.YOffset, 476u);
    ExpectRgbRows(picture.data(), 640 * 3, 7, 640, 0, 480);
    EXPECT_EQ(picture[0], PixelAt(7, 0, 0).r) << "red first";

    std::vector<WPARAM> expected;
    // One progress value per strip, counted from the strips still to come and rounded down: with
    // 14 left it is 100 / 15 = 6, with 7 left 800 / 15 = 53, with none left 100.
    for (int remaining = 14; remaining >= 0; --remaining) expected.push_back((1500 - 100 * remaining) / 15);
    EXPECT_EQ(ProgressValues(), expected);
    EXPECT_EQ(ProgressValues().front(), 6u);
    EXPECT_EQ(ProgressValues().back(), 100u);
    for (const WindowMessage& m : Sent(WM_CAM_TRANSFER_PROGRESS)) EXPECT_EQ(m.lParam, 7);
    // The window hears of the transfer once for the picture, not once per strip, and is told it is
    // ready before the acquisition ends.
    EXPECT_EQ(Milestones(), (std::vector<UINT>{WM_CAM_TRANSFER, WM_CAM_READY, WM_CAM_ACQUIRE_END}));
    EXPECT_EQ(Sent(WM_CAM_ACQUIRE_END)[0].wParam, 0u);
    EXPECT_EQ(AcquireRecord.picture, nullptr) << "freed after the last strip";
    EXPECT_EQ(FetchNeeded, 1);
    // The source stays in state 7 after the last strip; MSG_ENDXFER is what takes it out.
    EXPECT_EQ(State(), kState7);
  }
}

TEST_F(MemoryTransferTest, NarrowRowsArePaddedAndThePaddingIsNotWritten) {
  // The reader takes the size when it makes the picture, so it must be set before the first call
  // that fetches. SetUp puts 640 by 480 back for the next test.
  pictureWidth = 3;
  pictureHeight = 5;
  Select({2});
  std::vector<BYTE> buffer(200, kUntouched);
  // Three pixels are 9 bytes, padded to 12, so five rows take 60 of the 100 bytes offered and the
  // picture is done in one call. BytesWritten counts the padding although those bytes are left
  // alone.
  TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), 100);
  ASSERT_EQ(Memory(xfer), TWRC_XFERDONE);
  EXPECT_EQ(xfer.BytesPerRow, 12u);
  EXPECT_EQ(xfer.Columns, 3u);
  EXPECT_EQ(xfer.Rows, 5u);
  EXPECT_EQ(xfer.BytesWritten, 60u);
  ExpectRgbRows(buffer.data(), 12, 2, 3, 0, 5);
  for (std::size_t row = 0; row < 5; ++row) {
    for (std::size_t i = 9; i < 12; ++i) EXPECT_EQ(buffer[row * 12 + i], kUntouched) << row;
  }
  EXPECT_TRUE(std::all_of(buffer.begin() + 60, buffer.end(), [](BYTE b) { return b == kUntouched; }));
}

TEST_F(MemoryTransferTest, AHandleBufferHoldsNoMoreThanItsBlock) {
  Select({3});
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 20000);
  ASSERT_NE(block, nullptr);
  // GlobalAlloc may give more than was asked for, so the expected rows come from the real size.
  // With exactly 20,000 bytes that is 10 rows, where the claimed 65,536 would allow 34.
  const SIZE_T size = GlobalSize(block);
  TW_IMAGEMEMXFER xfer{};
  xfer.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE, 65536, block};  // claims more than it has
  ASSERT_EQ(Memory(xfer), TWRC_SUCCESS);
  EXPECT_EQ(xfer.Rows, size / 1920);
  EXPECT_LE(xfer.BytesWritten, size);
  auto* bytes = static_cast<BYTE*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  ExpectRgbRows(bytes, 1920, 3, 640, 0, static_cast<LONG>(xfer.Rows));
  GlobalUnlock(block);
  // The low byte of GlobalFlags is the lock count. The test's own lock is already released, so
  // anything left would be a lock the source kept.
  EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u) << "the application's block is left unlocked";
  GlobalFree(block);
}

TEST_F(MemoryTransferTest, BadDescriptorsWriteNothingAndKeepThePicture) {
  struct Case {
    const char* name;
    TW_UINT32 flags;
    bool memory;
    TW_UINT32 length;
  };
  const Case cases[] = {
      {"no pointer or handle flag", TWMF_APPOWNS, true, 65536},
      {"no memory", TWMF_APPOWNS | TWMF_POINTER, false, 65536},
      {"no handle", TWMF_APPOWNS | TWMF_HANDLE, false, 65536},
      {"less than one row", TWMF_APPOWNS | TWMF_POINTER, true, 1919},
  };
  Select({6});
  std::vector<BYTE> buffer(65536, kUntouched);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TW_IMAGEMEMXFER xfer{};
    xfer.Memory = TW_MEMORY{c.flags, c.length, c.memory ? buffer.data() : nullptr};
    EXPECT_EQ(Memory(xfer), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
    // A refused descriptor must not cost the picture: the application can call again with a better
    // buffer.
    EXPECT_NE(AcquireRecord.picture, nullptr);
  }
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == kUntouched; }));
  EXPECT_TRUE(messages.empty());
  // The picture is still whole for a good buffer.
  TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), 65536);
  ASSERT_EQ(Memory(xfer), TWRC_SUCCESS);
  // Offset 0 shows that the refused calls used up no rows, and the single read below that the
  // picture was fetched once for all five calls.
  EXPECT_EQ(xfer.YOffset, 0u);
  EXPECT_EQ(reads, std::vector<int>{6});
}

// Strips are sized by the first buffer of a picture; a later, smaller buffer gets the rows it
// holds, one too small for a row is refused, and the picture still arrives whole, row by row.
TEST_F(MemoryTransferTest, SmallerLaterBuffersAreNotOverrun) {
  Select({8});
  std::vector<BYTE> picture(640 * 3 * 480);
  std::vector<int> delivered(480, 0);
  // Room for 34 rows, then 10, then none, then 2. The last length repeats until the picture is
  // finished.
  const TW_UINT32 lengths[] = {65536, 20000, 1000, 3840, 65536};
  std::vector<BYTE> buffer(65536 + 64);
  TW_UINT16 rc = TWRC_SUCCESS;
  for (int call = 0; rc != TWRC_XFERDONE && call < 100; ++call) {
    const TW_UINT32 length = lengths[std::min<std::size_t>(call, std::size(lengths) - 1)];
    SCOPED_TRACE(testing::Message() << "call " << call << " length " << length);
    std::fill(buffer.begin(), buffer.end(), kUntouched);
    TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), length);
    rc = Memory(xfer);
    ASSERT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](BYTE b) { return b == kUntouched; }));
    if (length < 1920) {
      EXPECT_EQ(rc, TWRC_FAILURE);
      EXPECT_EQ(Condition(), TWCC_BADVALUE);
      // A refused call leaves rc at TWRC_FAILURE, which does not end the loop, and its descriptor
      // is not used for copying.
      continue;
    }
    ASSERT_NE(rc, TWRC_FAILURE);
    EXPECT_EQ(xfer.BytesPerRow, 1920u);
    EXPECT_LE(xfer.Rows, std::min<TW_UINT32>(34, length / 1920));
    EXPECT_EQ(xfer.BytesWritten, xfer.Rows * 1920);
    for (TW_UINT32 r = 0; r < xfer.Rows; ++r) {
      // Must stop the test here, since the row number indexes both `delivered` and `picture`
      // below.
      ASSERT_LT(xfer.YOffset + r, 480u);
      ++delivered[xfer.YOffset + r];
      std::copy_n(buffer.begin() + r * 1920, 1920, picture.begin() + (xfer.YOffset + r) * 1920);
    }
  }
  EXPECT_EQ(rc, TWRC_XFERDONE);
  // Counting deliveries catches a row sent twice with the same content, which the pixel comparison
  // alone would miss.
  EXPECT_TRUE(std::all_of(delivered.begin(), delivered.end(), [](int n) { return n == 1; })) << "every row once";
  ExpectRgbRows(picture.data(), 1920, 8, 640, 0, 480);
  const auto progress = ProgressValues();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100u);
}

TEST_F(TransferTest, NativeTransferHandsOverACopyOfThePicture) {
  Select({3});
  // Starts as a value that is neither null nor a real block, so a call that leaves the handle
  // alone fails the size check below.
  TW_HANDLE dib = reinterpret_cast<TW_HANDLE>(1);
  ASSERT_EQ(Native(dib), TWRC_XFERDONE);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
  ASSERT_NE(dib, nullptr);
  // The 40-byte header and 480 rows of 1,920 bytes, 921,600 in all.
  EXPECT_EQ(GlobalSize(dib), 921640u);
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->biSize, 40u);
  EXPECT_EQ(header->biWidth, 640);
  EXPECT_EQ(header->biHeight, 480);
  EXPECT_EQ(header->biPlanes, 1);
  EXPECT_EQ(header->biBitCount, 24);
  EXPECT_EQ(header->biCompression, static_cast<DWORD>(BI_RGB));
  // Bottom-up, blue first, as the picture itself.
  const BYTE* bits = reinterpret_cast<const BYTE*>(header + 1);
  for (LONG y = 0; y < 480; ++y) {
    const BYTE* row = bits + (479 - y) * 1920;
    for (LONG x = 0; x < 640; ++x) {
      ASSERT_EQ((Rgb{row[3 * x + 2], row[3 * x + 1], row[3 * x]}), PixelAt(3, x, y)) << x << "," << y;
    }
  }
  GlobalUnlock(dib);
  GlobalFree(dib);

  const auto progress = ProgressValues();
  // One message per row here, unlike the memory transfer's one per strip. The first of 480 rows is
  // worth less than one percent, so the values start at 0.
  ASSERT_EQ(progress.size(), 480u);
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (const WindowMessage& m : Sent(WM_CAM_TRANSFER_PROGRESS)) EXPECT_EQ(m.lParam, 3);
  EXPECT_EQ(Milestones(), (std::vector<UINT>{WM_CAM_TRANSFER, WM_CAM_READY, WM_CAM_ACQUIRE_END}));
  EXPECT_EQ(AcquireRecord.picture, nullptr);
  EXPECT_EQ(FetchNeeded, 1);
  EXPECT_EQ(State(), kState7);
}

// Binary mode keeps line-end bytes unchanged, so sizes and offsets are exact. A file that cannot
// be opened gives an empty vector, which the caller's size check catches.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TransferTest, FileTransferWritesATiffOfThePicture) {
  struct Case {
    LONG width, height;
  };
  // The camera's picture, one with rows wider than 2,048 bytes, one with odd rows.
  for (const Case c : {Case{640, 480}, Case{800, 592}, Case{3, 2}}) {
    SCOPED_TRACE(c.width);
    Restart();
    // Restart does not touch the picture size, so each case sets its own before anything is
    // fetched.
    pictureWidth = c.width;
    pictureHeight = c.height;
    Select({1});
    ASSERT_EQ(File(scratchFile), TWRC_XFERDONE);
    EXPECT_EQ(Condition(), TWCC_SUCCESS);
    const auto bytes = ReadFile(scratchFile);
    const std::size_t rowBytes = 3 * static_cast<std::size_t>(c.width);
    // TIFF rows are stored without padding: the 3 by 2 picture has 9-byte rows and 18 bytes of
    // pixels, although its DIB rows are 12 bytes apart.
    ASSERT_EQ(bytes.size(), hbtiff::kHeaderBytes + rowBytes * c.height);
    hbtiff::HeaderBytes header{};
    // The expected header is composed from the case's size and the resolution of 100 that the
    // fixture's reader puts in the record.
    ASSERT_EQ(hbtiff::ComposeHeader({c.width, c.height, 100, 100, 24, 0}, header), hbtiff::HeaderError::None);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(bytes[hbtiff::kHeaderBytes], PixelAt(1, 0, 0).r) << "red first";
    ExpectRgbRows(bytes.data() + hbtiff::kHeaderBytes, static_cast<DWORD>(rowBytes), 1, c.width, 0, c.height);
    const auto progress = ProgressValues();
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(c.height));
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_EQ(Milestones(), (std::vector<UINT>{WM_CAM_TRANSFER, WM_CAM_READY, WM_CAM_ACQUIRE_END}));
    EXPECT_EQ(AcquireRecord.picture, nullptr);
  }
}

TEST_F(TransferTest, FileInAMissingDirectoryFailsAndFreesThePicture) {
  Select({1});
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string name = std::string(temp) + "pictora_no_such_folder\\picture.tif";
  EXPECT_EQ(File(name), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_LOWMEMORY);
  // Unlike a refused memory buffer, a failed file transfer gives the picture up and still moves
  // the source to state 7.
  EXPECT_EQ(AcquireRecord.picture, nullptr);
  EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES);
  // The window leaves its transfer display all the same.
  EXPECT_EQ(Milestones(), (std::vector<UINT>{WM_CAM_TRANSFER, WM_CAM_READY, WM_CAM_ACQUIRE_END}));
  EXPECT_EQ(State(), kState7);
}

// Every picture of the selection once and in order, and the end of the acquisition told once,
// after the last one.
// A case that announced its transfers and stopped there leaves the next case nothing to end.
TEST_F(TransferTest, AFreshSourceHasNoAcquisitionToEnd) {
  Select({4});
  // Select has announced an acquisition that nothing finished; this reset must forget it, or the
  // MSG_RESET below would send the window an end.
  Restart();
  // In state 6 without an announcement of its own: Select would start an acquisition to end.
  Enter(kState6, 1);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  EXPECT_TRUE(Sent(WM_CAM_ACQUIRE_END).empty());
}

TEST_F(TransferTest, AcquisitionEndsOnceAfterTheLastPicture) {
  for (const Mech mech : kMechs) {
    SCOPED_TRACE(MechName(mech));
    Restart();
    Select({4, 9, 2});
    for (int picture = 0; picture < 3; ++picture) {
      TW_IMAGEINFO info{};
      // Asking for the information already fetches the picture. The transfer must use that one,
      // which is why `reads` lists each number once.
      ASSERT_EQ(Info(info), TWRC_SUCCESS);
      ASSERT_EQ(TransferWhole(mech), TWRC_XFERDONE);
      // Checked before MSG_ENDXFER: the end is sent by the transfer that completes the last
      // picture, not by the call that follows it.
      EXPECT_EQ(Sent(WM_CAM_ACQUIRE_END).size(), picture == 2 ? 1u : 0u);
      // A value the source should not return, so a count that was never filled in does not pass.
      // The counts expected are 2, 1 and 0.
      TW_INT16 count = -2;
      ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
      EXPECT_EQ(count, 2 - picture);
    }
    EXPECT_EQ(reads, (std::vector<int>{4, 9, 2}));
    ASSERT_EQ(Sent(WM_CAM_ACQUIRE_END).size(), 1u);
    EXPECT_EQ(Sent(WM_CAM_ACQUIRE_END)[0].wParam, 0u);
    EXPECT_EQ(Milestones().back(), WM_CAM_ACQUIRE_END);
    EXPECT_EQ(Sent(WM_CAM_TRANSFER).size(), 3u);
    EXPECT_EQ(Sent(WM_CAM_READY).size(), 3u);
    EXPECT_EQ(State(), kState5);
    EXPECT_EQ(PictureCursor, 0);
    EXPECT_EQ(Pictora().core.PendingXfers, -1);
  }
}

// Without the image information first, a transfer fetches its picture itself; called again
// after it finished, without MSG_ENDXFER, it fetches the same picture again.
TEST_F(TransferTest, TransfersFetchWhenNobodyAsked) {
  for (const Mech mech : kMechs) {
    SCOPED_TRACE(MechName(mech));
    Restart();
    Select({4, 9});
    ASSERT_EQ(TransferWhole(mech), TWRC_XFERDONE);
    ASSERT_EQ(TransferWhole(mech), TWRC_XFERDONE);
    EXPECT_EQ(reads, (std::vector<int>{4, 4}));
  }
}

// MSG_ENDXFER skips what is left of the current picture: the next one is fetched and sent,
// not the rest of the skipped one.
TEST_F(TransferTest, SkippedPictureIsNotSentInPlaceOfTheNext) {
  Select({4, 9, 5});
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  ASSERT_EQ(EndXfer(), TWRC_SUCCESS);  // picture 4 not wanted
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(Native(dib), TWRC_XFERDONE);
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  ASSERT_NE(header, nullptr);
  // The DIB is bottom-up, so the picture's top row is the last one stored, and its bytes are blue,
  // green, red. Picture 9 starts with red 97 (200 + 9 * 17 = 353, less 256), green 109 and blue
  // 55; the skipped picture 4 would give 12, 104 and 166.
  const BYTE* top = reinterpret_cast<const BYTE*>(header + 1) + 479 * 1920;
  EXPECT_EQ((Rgb{top[2], top[1], top[0]}), PixelAt(9, 0, 0));
  GlobalUnlock(dib);
  GlobalFree(dib);
  ASSERT_EQ(EndXfer(), TWRC_SUCCESS);

  // Half a memory transfer of picture 5, then the application gives up on it.
  std::vector<BYTE> buffer(65536);
  TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), 65536);
  ASSERT_EQ(Memory(xfer), TWRC_SUCCESS);
  // Drops what was recorded so far, so the milestones below come from MSG_ENDXFER alone. As no
  // last strip was sent, that call has to release the window and free the picture.
  messages.clear();
  TW_INT16 count = -2;
  ASSERT_EQ(EndXfer(&count), TWRC_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Milestones(), (std::vector<UINT>{WM_CAM_READY, WM_CAM_ACQUIRE_END}))
      << "the window leaves its transfer display, and its busy state with the last picture";
  EXPECT_EQ(AcquireRecord.picture, nullptr);
  EXPECT_EQ(reads, (std::vector<int>{4, 9, 5}));
}

}  // namespace
