// Windows builds: the kernel model's registry calls work on the system registry, so what a
// driver writes under \Registry\Machine is what other programs read under HKEY_LOCAL_MACHINE,
// and the other way round.
#include <cstring>

#include "km_test_util.h"
#include "system_registry.h"

namespace {

// The paths come in pairs: \Registry\Machine in the kernel's naming is HKEY_LOCAL_MACHINE in
// Win32, so kKey and kScratch are one key, as are kSub and kSubScratch.
const wchar_t kScratch[] = L"Software\\PictoraKernelModelTest";
const wchar_t kKey[] = L"\\Registry\\Machine\\Software\\PictoraKernelModelTest";
const wchar_t kSub[] = L"\\Registry\\Machine\\Software\\PictoraKernelModelTest\\Parameters";
const wchar_t kSubScratch[] = L"Software\\PictoraKernelModelTest\\Parameters";
// The same key as a driver may spell it.
const wchar_t kSubOtherCase[] = L"\\REGISTRY\\MACHINE\\software\\pictorakernelmodeltest\\PARAMETERS\\";

// Borrows text, which must outlive the result. Both lengths are in bytes and leave out the
// terminator, so the string is fit for input only.
UNICODE_STRING Unicode(const wchar_t* text) {
  UNICODE_STRING s;
  s.Buffer = const_cast<PWSTR>(text);
  s.Length = static_cast<USHORT>(wcslen(text) * sizeof(WCHAR));
  s.MaximumLength = s.Length;
  return s;
}

// The system registry outlives the process, so the tree is deleted before each test as well as
// after it, in case an earlier run stopped halfway.
class SystemRegistry : public ::testing::Test {
 protected:
  void SetUp() override { system_registry::DeleteTree(kScratch); }
  void TearDown() override { system_registry::DeleteTree(kScratch); }
};

TEST_F(SystemRegistry, DriverWritesLandInTheSystemRegistry) {
  ULONG value = 1;
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSub, L"StreamRunning", REG_DWORD, &value, sizeof(value)),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // kKey, the parent, does not exist yet, and the driver call creates only the last level. Once
  // km::RegCreateKey has made the parent, the same call succeeds.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kSub)), STATUS_OBJECT_NAME_NOT_FOUND);
  km::RegCreateKey(kKey);
  EXPECT_TRUE(system_registry::KeyExists(kScratch));
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kSub)), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kSubOtherCase)), STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSubOtherCase, L"StreamRunning", REG_DWORD, &value,
                                  sizeof(value)),
            STATUS_SUCCESS);
  uint32_t seen = 0;
  // Reads through Win32 what was written under the driver's other spelling, so both names must
  // lead to one key.
  EXPECT_TRUE(system_registry::GetDword(kSubScratch, L"StreamRunning", &seen));
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSub, L"STREAMRUNNING"), STATUS_SUCCESS);
  EXPECT_FALSE(system_registry::GetDword(kSubScratch, L"StreamRunning", &seen));
  // Nothing outside the machine and user hives.
  EXPECT_FALSE(km::RegKeyExists(L"\\Registry\\Elsewhere\\Software"));
}

TEST_F(SystemRegistry, ValuesOfOtherProgramsReachTheDriver) {
  // SetString creates the key along with the value, so the driver side has nothing to prepare.
  ASSERT_TRUE(system_registry::SetString(kSubScratch, L"Name", L"camera"));
  ASSERT_TRUE(system_registry::SetString(kSubScratch, L"Other", L"x"));

  // A direct query into a caller's string buffer, and a routine that sees every value.
  WCHAR text[16] = {};
  // Length starts at 0 and the capacity is 16 characters, enough for "camera" and its terminator;
  // the query sets Length to the six characters.
  UNICODE_STRING name{0, sizeof(text), text};
  RTL_QUERY_REGISTRY_TABLE table[2];
  memset(table, 0, sizeof(table));
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(L"name");
  table[0].EntryContext = &name;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSubOtherCase, table, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(name.Buffer, name.Length / sizeof(WCHAR)), L"camera");
  // Clears the direct flag and the name of the previous query; an entry with only a routine is
  // called for every value, here Name and Other.
  memset(table, 0, sizeof(table));
  int calls = 0;
  table[0].QueryRoutine = [](PWSTR, ULONG type, PVOID, ULONG, PVOID context, PVOID) -> NTSTATUS {
    if (type == REG_SZ) ++*static_cast<int*>(context);
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSub, table, &calls, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(calls, 2);

  // Through a key handle: the partial information of a value, then a write back.
  HANDLE key = nullptr;
  UNICODE_STRING path = Unicode(kSub);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, 0, nullptr, nullptr);
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
            STATUS_SUCCESS);
  // SetString has made the key already, so the create call opens it.
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  UNICODE_STRING valueName = Unicode(L"Name");
  uint8_t buffer[64];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
  // The data length counts the terminator: 7 characters of 2 bytes are 14.
  EXPECT_EQ(info->DataLength, sizeof(L"camera"));
  // The full answer takes 12 + 14 = 26 bytes. Sixteen hold the fixed part but not the string,
  // which gives an overflow, not STATUS_BUFFER_TOO_SMALL.
  EXPECT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, 16, &length), STATUS_BUFFER_OVERFLOW);
  const wchar_t renamed[] = L"webcam";
  // The terminator is part of the stored size, as for any REG_SZ value.
  EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<wchar_t*>(renamed), sizeof(renamed)), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  std::wstring now;
  // The key handle is closed by now, and Win32 must read the new text.
  EXPECT_TRUE(system_registry::GetString(kSubScratch, L"Name", &now));
  EXPECT_EQ(now, L"webcam");
}

}  // namespace
