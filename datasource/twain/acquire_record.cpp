/*
 * Defines the process-wide selection list, its cursor, the fetch flags and the picture record; one
 * reset clears everything, the other only the selection count and cursor.
 */
#include "acquire_record.h"

#include <algorithm>
#include <iterator>

AcquireRecordData AcquireRecord;
std::int32_t SelectedPictures[kMaxSelectedPictures];
std::int32_t SelectedCount = 0;
std::int32_t PictureCursor = 0;
std::int32_t FetchNeeded = 1;
std::int32_t NoPicture = 0;

void ResetAcquisition() {
  AcquireRecord = AcquireRecordData{};
  std::fill(std::begin(SelectedPictures), std::end(SelectedPictures), 0);
  SelectedCount = 0;
  PictureCursor = 0;
  FetchNeeded = 1;
  NoPicture = 0;
}

void ForgetSelection() {
  SelectedCount = 0;
  PictureCursor = 0;
}
