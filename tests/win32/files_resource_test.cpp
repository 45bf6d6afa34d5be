// Resources linked into this binary by nimbo_add_resources (see
// CMakeLists.txt): type 69 id 2222 data/files_res_text.txt, type 10 id 7
// data/files_res_bin.bin.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "windows.h"

namespace {

// Looks up linked-in resources by type and id and compares their bytes with the data files they
// were made from. DataFile reads the expected bytes from disk and ResourceBytes the linked ones; a
// failed lookup comes back as "<not found>", so it shows up as an ordinary mismatch.
std::string DataFile(const char* name)
{
    std::ifstream in(std::string(NIMBO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ResourceBytes(WORD wType, WORD wId, HMODULE hModule = nullptr)
{
    HRSRC hRes = FindResourceA(hModule, MAKEINTRESOURCEA(wId), MAKEINTRESOURCEA(wType));
    if (hRes == nullptr)
        return "<not found>";
    DWORD dwSize = SizeofResource(hModule, hRes);
    const char* p = static_cast<const char*>(LockResource(LoadResource(hModule, hRes)));
    EXPECT_NE(p, nullptr);
    // This NUL lies just past the reported size and is not counted in dwSize.
    EXPECT_EQ(p[dwSize], '\0'); // text resources can be used as C strings
    // The explicit length keeps any NUL bytes inside binary data.
    return std::string(p, dwSize);
}

} // namespace

TEST(FilesResource, FindsBothWithTheirBytesAndSizes)
{
    const std::string text = DataFile("files_res_text.txt");
    const std::string bin = DataFile("files_res_bin.bin");
    // DataFile returns an empty string for a file it cannot open, so the test stops here.
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(bin.size(), 3u * 256u + 5u);
    EXPECT_EQ(ResourceBytes(69, 2222), text);
    EXPECT_EQ(ResourceBytes(10, 7), bin);
    // The executable's own handle names the same table.
    EXPECT_EQ(ResourceBytes(69, 2222, GetModuleHandleA(nullptr)), text);
}

TEST(FilesResource, MissesAreReportedByKind)
{
    SetLastError(0);
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(2223), MAKEINTRESOURCEA(69)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // Id 2222 exists, but only under type 69, so the missing type is what gets reported.
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(2222), MAKEINTRESOURCEA(70)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(FindResourceA(nullptr, "NAMED", MAKEINTRESOURCEA(69)), nullptr);
}
