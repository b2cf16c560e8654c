// ErrorText: words for every code the public header defines, the same words
// in docs/SERVER.md, and the unknown form for anything else.
#include "lpcserver/lpcserver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// (constant, code) of every "constexpr int kError... = N;" in the header,
// so that a code added later needs its words too.
std::vector<std::pair<std::string, int>> HeaderCodes()
{
    const std::string header = ReadFile(LPC_SOURCE_DIR "/include/lpcserver/lpcserver.h");
    const std::regex constant(R"(constexpr int (kError\w+) = (\d+);)");
    std::vector<std::pair<std::string, int>> codes;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), constant);
         it != std::sregex_iterator(); ++it) {
        codes.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    }
    return codes;
}

}  // namespace

TEST(ErrorText, EveryCodeOfTheHeaderHasWordsAndTheDocsListThem)
{
    const auto codes = HeaderCodes();
    ASSERT_FALSE(codes.empty());
    const std::string doc = ReadFile(LPC_SOURCE_DIR "/docs/SERVER.md");
    for (const auto& [name, code] : codes) {
        const std::string text = lpcserver::ErrorText(code);
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find("unknown error"), std::string::npos) << name << ": " << text;
        const std::string row =
            "| " + std::to_string(code) + " | `" + name + "` | " + text + " |\n";
        EXPECT_NE(doc.find(row), std::string::npos) << "docs/SERVER.md lacks the row " << row;
    }
}

TEST(ErrorText, ReservedAndReportCodesAndTheUnknownForm)
{
    // The codes only reports carry, and those reserved for work in progress.
    for (const int code : {1001, 1003, 2003, 2004, 2005, 2006}) {
        EXPECT_EQ(lpcserver::ErrorText(code).find("unknown"), std::string::npos) << code;
    }
    EXPECT_EQ(lpcserver::ErrorText(1015), "no response in time");
    EXPECT_EQ(lpcserver::ErrorText(1011), "unknown error 1011");
    EXPECT_EQ(lpcserver::ErrorText(-7), "unknown error -7");
    EXPECT_EQ(lpcserver::ErrorText(99999), "unknown error 99999");
}
