/*
 * Checks the model's registry from both sides: drivers' Rtl and Zw calls on one hand, the km::Reg
 * helpers on the other, with values written through one side and read through the other. All of
 * them share one process-wide store, which the fixture empties around each test. The cases cover
 * name lookup, defaults, buffer limits, key creation, the backing file, handle counts and the IRQL
 * rule. Most buffer cases also check that a refused query leaves the caller's memory unchanged.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "km_test_util.h"

namespace {

const wchar_t kParams[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";
// The same key as a driver spells it.
const wchar_t kParamsOtherCase[] = L"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\zrcap2\\Parameters\\";

// Gives each test an empty store. RegClear comes after the backing file is changed, because every
// change is written to the current file and clearing first would wipe what a test had saved there.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    km::RegSetBackingFile("");
    km::RegClear();
  }
  void TearDown() override {
    km::RegSetBackingFile("");
    km::RegClear();
  }
  static NTSTATUS WriteDword(const wchar_t* path, const wchar_t* name, ULONG value) {
    // Passes the address of the by-value parameter, so the data is the four raw bytes of the
    // ULONG.
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, name, REG_DWORD, &value, sizeof(value));
  }
  // One direct DWORD query with an optional default, as drivers write it.
  static NTSTATUS QueryDword(const wchar_t* path, const wchar_t* name, ULONG* value, const ULONG* fallback,
                             ULONG extraFlags = 0) {
    // The second entry stays all zero and ends the table; without it the query would read past the
    // array.
    RTL_QUERY_REGISTRY_TABLE table[2];
    memset(table, 0, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | extraFlags;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = value;
    // REG_NONE says there is no default, so a missing value leaves the caller's variable alone.
    table[0].DefaultType = fallback ? REG_DWORD : REG_NONE;
    table[0].DefaultData = const_cast<ULONG*>(fallback);
    table[0].DefaultLength = fallback ? sizeof(ULONG) : 0;
    // The optional flag does not hide a missing key: the "missing key" case still expects
    // STATUS_OBJECT_NAME_NOT_FOUND.
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
  }
};

TEST_F(Registry, WritesNeedTheKeyAndReadBackCaseInsensitively) {
  // RtlWriteRegistryValue does not create the key it writes to, so the first write fails until
  // RegCreateKey has run.
  EXPECT_EQ(WriteDword(kParams, L"Brightness", 100), STATUS_OBJECT_NAME_NOT_FOUND);
  km::RegCreateKey(kParams);
  // This spelling differs in case and ends in a backslash, yet must reach the same key.
  EXPECT_EQ(WriteDword(kParamsOtherCase, L"Brightness", 100), STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_TRUE(km::RegGetDword(kParams, L"BRIGHTNESS", &value));
  EXPECT_EQ(value, 100u);
  value = 0;
  EXPECT_EQ(QueryDword(kParams, L"brightness", &value, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(value, 100u);
  // Relative to the services key it is the same value.
  value = 0;
  RTL_QUERY_REGISTRY_TABLE table[2];
  memset(table, 0, sizeof(table));
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(L"Brightness");
  table[0].EntryContext = &value;
  // RTL_REGISTRY_SERVICES supplies the part of kParams up to Services, so only the rest of the
  // path is given.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"ZRCAP2\\Parameters", table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 100u);
}

TEST_F(Registry, MissingValuesAndKeys) {
  km::RegCreateKey(kParams);
  const ULONG fallback = 7;
  // Each row queries a value that was never written. REQUIRED wins over a supplied default, and a
  // missing key fails before the default is considered, so both leave 55 in place.
  struct Case {
    const char* name;
    const wchar_t* path;
    const ULONG* fallback;
    ULONG flags;
    NTSTATUS status;
    ULONG value;  // what the query leaves in a variable that held 55
  } cases[] = {
      {"default used", kParams, &fallback, 0, STATUS_SUCCESS, 7},
      {"no default: untouched", kParams, nullptr, 0, STATUS_SUCCESS, 55},
      {"required", kParams, &fallback, RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 55},
      {"missing key", L"\\Registry\\Machine\\Nowhere", &fallback, 0, STATUS_OBJECT_NAME_NOT_FOUND, 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG value = 55;
    EXPECT_EQ(QueryDword(c.path, L"Contrast", &value, c.fallback, c.flags), c.status);
    EXPECT_EQ(value, c.value);
  }
  // An absolute query needs a full registry path; this one is refused as a bad parameter instead
  // of being reported as a missing key.
  EXPECT_EQ(QueryDword(L"not absolute", L"Contrast", nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Registry, QueryRoutinesSeeEveryValueAndCanStopTheQuery) {
  // RegSetDword creates the key when it is missing, unlike RtlWriteRegistryValue, so no
  // RegCreateKey is needed here.
  km::RegSetDword(kParams, L"One", 1);
  km::RegSetDword(kParams, L"Two", 2);
  struct Seen {
    int calls = 0;
    ULONG sum = 0;
  } seen;
  RTL_QUERY_REGISTRY_TABLE table[2];
  memset(table, 0, sizeof(table));
  // With no Name in the entry, the routine is called once per value in the key. The fourth
  // argument of RtlQueryRegistryValues arrives as context, which is how a lambda without captures
  // reaches seen: two calls, 1 + 2 = 3.
  table[0].QueryRoutine = [](PWSTR, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) -> NTSTATUS {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    if (type == REG_DWORD && length == sizeof(ULONG)) s->sum += *static_cast<ULONG*>(data);
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, table, &seen, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.sum, 3u);
  // A failure status from the routine ends the query and becomes its result.
  table[0].QueryRoutine = [](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) -> NTSTATUS { return STATUS_DATA_ERROR; };
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, table, &seen, nullptr), STATUS_DATA_ERROR);
}

TEST_F(Registry, DirectQueriesNeverWritePastTheirBuffer) {
  const wchar_t text[] = L"camera";
  km::RegSetValue(kParams, L"Name", REG_SZ, text, sizeof(text));
  const uint8_t blob[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  km::RegSetValue(kParams, L"Blob", REG_BINARY, blob, sizeof(blob));

  // Runs one direct query without default data. The layout behind context depends on the stored
  // type: a UNICODE_STRING for strings, a sized buffer for binary data.
  auto query = [](const wchar_t* name, PVOID context, ULONG defaultType) {
    RTL_QUERY_REGISTRY_TABLE table[2];
    memset(table, 0, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = context;
    // The default type also names the type the caller expects: REG_DWORD turns both the string and
    // the blob into a mismatch, while REG_NONE accepts whatever is stored.
    table[0].DefaultType = defaultType;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, table, nullptr, nullptr);
  };

  WCHAR room[8];
  // Eight characters hold the six of "camera" and its terminator. Length counts only the six, but
  // the terminator is stored too, since the wstring below reads up to it.
  UNICODE_STRING str{0, sizeof(room), room};
  EXPECT_EQ(query(L"Name", &str, REG_NONE), STATUS_SUCCESS);
  EXPECT_EQ(str.Length, 6 * sizeof(WCHAR));
  EXPECT_EQ(std::wstring(room), L"camera");
  // Three characters cannot take seven, and the string must be refused whole, not cut short.
  WCHAR tiny[3] = {L'x', L'y', L'z'};
  UNICODE_STRING small{0, sizeof(tiny), tiny};
  EXPECT_EQ(query(L"Name", &small, REG_NONE), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(tiny[0], L'x');

  // A 12-byte value or a string asked for as a DWORD: refused, the ULONG untouched.
  for (const wchar_t* name : {L"Blob", L"Name"}) {
    ULONG dword = 99;
    EXPECT_EQ(query(name, &dword, REG_DWORD), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(dword, 99u);
  }
  // A sized buffer: negative size = data only.
  LONG sized[4] = {-16, 0, 0, 0};
  // The 12 bytes start at offset 0, over the size itself, and fit the 16 that -16 announces.
  EXPECT_EQ(query(L"Blob", sized, REG_NONE), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(sized, blob, sizeof(blob)), 0);
  // Announces 8 bytes, fewer than the 12 stored.
  LONG tooSmall[2] = {-8, 0};
  EXPECT_EQ(query(L"Blob", tooSmall, REG_NONE), STATUS_BUFFER_TOO_SMALL);
  // Positive size: length and type first.
  ULONG withHeader[5] = {20, 0, 0, 0, 0};
  // The header takes 4 bytes for the length and 4 for the type, so 8 + 12 = 20 is an exact fit.
  // The length replaces the size the caller put in the first element.
  EXPECT_EQ(query(L"Blob", withHeader, REG_NONE), STATUS_SUCCESS);
  EXPECT_EQ(withHeader[0], 12u);
  EXPECT_EQ(withHeader[1], static_cast<ULONG>(REG_BINARY));
}

TEST_F(Registry, CreateCheckAndDelete) {
  // km::RegCreateKey makes every missing level of the path, which the driver call below does not.
  km::RegCreateKey(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZRCAP2");
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"ZRCAP2\\Parameters")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"ZRCAP2\\Parameters")), STATUS_SUCCESS);
  // Only the last level can be created: A does not exist, so B has no parent.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"ZRCAP2\\A\\B")),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(km::RegKeyExists(kParams));
  EXPECT_EQ(WriteDword(kParams, L"StreamRunning", 1), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParams, L"StreamRunning"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParams, L"StreamRunning"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, PersistsToAFileAndLoadsItBack) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/km_registry_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/registry.txt";
  EXPECT_TRUE(km::RegSetBackingFile(file));
  km::RegCreateKey(kParams);
  EXPECT_EQ(WriteDword(kParams, L"Brightness", 112), STATUS_SUCCESS);
  // Characters outside ASCII show that the file keeps the value data exactly, whatever its
  // encoding.
  const wchar_t text[] = L"caf\u00e9 \u4e2d";
  km::RegSetValue(kParams, L"Name with spaces", REG_SZ, text, sizeof(text));
  // A value without data still exists and must survive the round trip as present but empty.
  km::RegSetValue(kParams, L"Empty", REG_BINARY, nullptr, 0);
  // Written on every change: drop the store, then read the file.
  km::RegSetBackingFile("");
  km::RegClear();
  EXPECT_FALSE(km::RegKeyExists(kParams));
  // Naming an existing file loads its contents into the store.
  EXPECT_TRUE(km::RegSetBackingFile(file));
  ULONG value = 0;
  EXPECT_TRUE(km::RegGetDword(kParams, L"Brightness", &value));
  EXPECT_EQ(value, 112u);
  ULONG type = 0;
  std::vector<uint8_t> data;
  EXPECT_TRUE(km::RegGetValue(kParams, L"name with spaces", &type, &data));
  EXPECT_EQ(type, static_cast<ULONG>(REG_SZ));
  // An assertion, because the memcmp below would read past shorter data.
  ASSERT_EQ(data.size(), sizeof(text));
  EXPECT_EQ(memcmp(data.data(), text, sizeof(text)), 0);
  // data still holds the previous value here, so the check below also shows that RegGetValue
  // replaces old contents.
  EXPECT_TRUE(km::RegGetValue(kParams, L"Empty", &type, &data));
  EXPECT_TRUE(data.empty());
  km::RegSetBackingFile("");

  // A damaged file is refused and leaves the store as it was.
  std::string bad = std::string(dir) + "/bad.txt";
  // The temporary stream closes at the end of this statement, so RegLoad finds the text fully
  // written.
  std::ofstream(bad) << "key \\Registry\\X\nvalue 4 zz Broken\n";
  EXPECT_FALSE(km::RegLoad(bad));
  EXPECT_TRUE(km::RegGetDword(kParams, L"Brightness", &value));
  // rmdir removes only an empty directory, so both files go first.
  unlink(bad.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(Registry, KeyHandlesReadAndWriteTheSameStore) {
  // Creates the parent only: opening Parameters must fail, while ZwCreateKey can add that last
  // level.
  km::RegCreateKey(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZRCAP2");
  size_t handlesBefore = km::OpenKeyHandles();
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kParamsOtherCase);
  OBJECT_ATTRIBUTES attributes;
  // The attributes keep a pointer to path, not a copy, so path must stay alive while they are
  // used.
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"StreamRunning");
  ULONG one = 1;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
  ULONG seen = 0;
  EXPECT_TRUE(km::RegGetDword(kParams, L"StreamRunning", &seen));
  EXPECT_EQ(seen, 1u);

  // The partial information has a 12-byte fixed part (title index, type, data length) followed by
  // 4 data bytes, 16 in all. Length 8 cannot hold the fixed part, 14 holds it but not the data,
  // and 16 holds both.
  struct Case {
    const char* name;
    ULONG length;
    NTSTATUS status;
  } cases[] = {
      {"fixed part too small", 8, STATUS_BUFFER_TOO_SMALL},
      {"data too small", 14, STATUS_BUFFER_OVERFLOW},
      {"fits", 16, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is read as a structure of ULONGs below, so it needs more than byte alignment.
    alignas(8) UCHAR buffer[32];
    // The fill pattern exposes any write beyond the length passed in, even though the real buffer
    // is larger.
    memset(buffer, 0xEE, sizeof(buffer));
    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &needed), c.status);
    EXPECT_EQ(needed, 16u);
    for (ULONG i = c.length; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past " << c.length;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // On overflow the fixed part is filled in already, so DataLength is valid there too.
    if (c.status != STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(info->DataLength, 4u);
    }
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(memcmp(info->Data, &one, 4), 0);
    }
  }

  // A second handle relative to the first, then the value goes away.
  UNICODE_STRING empty;
  RtlInitUnicodeString(&empty, L"");
  InitializeObjectAttributes(&attributes, &empty, OBJ_CASE_INSENSITIVE, key, nullptr);
  HANDLE again = nullptr;
  EXPECT_EQ(ZwOpenKey(&again, KEY_READ, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(again, &name), STATUS_SUCCESS);
  ULONG needed = 0;
  UCHAR buffer[16];
  // The value was deleted through the other handle, and this one sees it at once.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Only key and again are open; the failed ZwOpenKey at the start left no handle behind.
  EXPECT_EQ(km::OpenKeyHandles(), handlesBefore + 2);
  EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  EXPECT_EQ(km::OpenKeyHandles(), handlesBefore);
}

TEST_F(Registry, AccessAbovePassiveIsFatal) {
  UseThreadsafeDeathTests();
  // The key was never created, yet the call dies instead of returning a status: the IRQL rule
  // applies whatever the store holds. DISPATCH_LEVEL is the 2 in the message.
  EXPECT_DEATH(
      {
        km::IrqlGuard dpc(DISPATCH_LEVEL);
        WriteDword(kParams, L"X", 1);
      },
      "KM FATAL: RtlWriteRegistryValue at IRQL 2");
}

}  // namespace
