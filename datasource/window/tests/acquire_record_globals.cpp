// The acquisition globals for a tree whose TWAIN core does not define them yet.
#include "acquire_record.h"

AcquireRecordData AcquireRecord;
std::int32_t SelectedPictures[kMaxSelectedPictures];
std::int32_t SelectedCount = 0;
std::int32_t PictureCursor = 0;
std::int32_t FetchNeeded = 1;
std::int32_t NoPicture = 0;
