// stl.cpp: the benchmark's script with <string>, <vector> and <map>: it
// counts the words of a text again and again, and shows the count.
#include "nimbo.h"
#include <string>
#include <vector>
#include <map>

DECLARE_NATIVE_FUNCTIONS

static int CountWords(const char* pszText)
{
    std::vector<std::string> words;
    std::string word;
    for (const char* p = pszText;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    std::map<std::string, int> counts;
    for (const std::string& w : words)
        ++counts[w];
    return (int)counts.size();
}

DECLARE_MESSAGE_FUNC(Count)
{
    while (!ABORTED) {
        SetCounter(CountWords("the quick brown fox jumps over the lazy dog and the end"));
        Sleep(20);
    }
    return 0;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE(NM_RUN, Count)
END_MESSAGE_MAP
