// The picture table and its operations.
#include "picture_table.h"

#include <algorithm>

#include "application.h"
#include "picture_source.h"

// Static storage starts zeroed: no thumbnails, and no picture present or selected.
PictureEntry PictureTable[kPictureTableSize];
std::int32_t PictureCount = 0;
std::int32_t DoubleClickedPicture = -1;

namespace {

bool InTable(int n) { return n >= 0 && n < kPictureTableSize; }

// The entries in use: a count beyond the table never lets a loop leave it.
int InUse() { return std::clamp<int>(PictureCount, 0, kPictureTableSize); }

}  // namespace

void ClearPictureTable() {
  for (PictureEntry& e : PictureTable) e = PictureEntry{};
}

int SetPicturePresent(int n, std::int32_t v) {
  if (!InTable(n)) return -1;
  PictureTable[n].present = v;
  return 0;
}

std::int32_t IsPicturePresent(int n) { return InTable(n) ? PictureTable[n].present : 0; }

int SetPictureSelected(int n, std::int32_t v) {
  if (!InTable(n)) return -1;
  // A mark on an absent picture is dropped, yet the result is still 0: it tells only that n is
  // inside the table.
  if (PictureTable[n].present == 1) PictureTable[n].selected = v;
  return 0;
}

std::int32_t IsPictureSelected(int n) {
  return InTable(n) && PictureTable[n].present ? PictureTable[n].selected : 0;
}

HGLOBAL PictureThumbnail(int n) {
  return InTable(n) && PictureTable[n].present ? PictureTable[n].thumbnail : nullptr;
}

int SetPictureThumbnail(int n, HGLOBAL thumbnail) {
  if (!InTable(n)) return -1;
  // Setting the handle already stored must not free it, or the entry would keep a dead one.
  if (PictureTable[n].thumbnail != nullptr && PictureTable[n].thumbnail != thumbnail)
    GlobalFree(PictureTable[n].thumbnail);
  PictureTable[n].thumbnail = thumbnail;
  return 0;
}

int FreePictureThumbnail(int n) { return SetPictureThumbnail(n, nullptr); }

int ReadThumbnailEntry(int n) {
  if (!InTable(n)) return -1;
  FreePictureThumbnail(n);
  // Stays null if the reader stores nothing, so the entry never keeps the handle freed above.
  HGLOBAL thumbnail = nullptr;
  const int result = TheApp().demo != 0 ? LoadDemoThumbnail(n, &thumbnail) : ReadThumbnail(n, &thumbnail);
  PictureTable[n].thumbnail = thumbnail;
  PictureTable[n].present = 1;
  return result;
}

int DeletePictureEntry(int n) {
  if (!InTable(n)) return -1;
  FreePictureThumbnail(n);
  // Counts the picture being deleted, so the caller lowers PictureCount only after this call.
  const int used = InUse();
  if (n >= used - 1) {
    // The last picture, or one beyond those in use: nothing above it moves, and no entry in
    // use may be cleared in its place.
    PictureTable[n] = PictureEntry{};
    return 0;
  }
  // With 5 in use and n = 1, entries 2 to 4 move to 1 to 3 and entry 4 is cleared. It is cleared
  // without freeing, since entry 3 now holds the same handle.
  std::copy(PictureTable + n + 1, PictureTable + used, PictureTable + n);
  PictureTable[used - 1] = PictureEntry{};
  return 0;
}

// With no output array the listing only counts, so a caller can size its array first.
int CountSelectedPictures() { return ListSelectedPictures(nullptr); }

int ListSelectedPictures(std::int32_t* out) {
  int count = 0;
  for (int n = 0; n < InUse(); ++n)
    if (PictureTable[n].selected != 0) {
      if (out != nullptr) out[count] = n;
      ++count;
    }
  return count;
}

int FirstSelectedPicture() {
  for (int n = 0; n < InUse(); ++n)
    if (PictureTable[n].selected != 0) return n;
  // No valid picture number is negative, so -1 stands for no selection.
  return -1;
}
