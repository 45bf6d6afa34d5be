// Reads ON_STATE's form of a state (the kit's <nimbo_state.h> writes it):
// "NMST", the format's number, then per variable its name, its layout and
// its bytes, each as a 4-byte length and the bytes. A layout is a line per
// element, "<path> <size> <alignment> <offset> <type>", the variable first.
#include "StateCheck.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

const uint32_t MAGIC = 0x54534D4Eu;  // "NMST"
const uint32_t FORMAT = 1;

struct Variable
{
    std::string name, layout;
    size_t cbData = 0;
};

struct Element
{
    std::string path, size, align, offset, type;
};

bool Piece(const std::vector<BYTE>& state, size_t* pn, std::string* pText, size_t* pcb)
{
    uint32_t cb;
    if (state.size() - *pn < 4)
        return false;
    std::memcpy(&cb, state.data() + *pn, 4);
    if (state.size() - *pn - 4 < cb)
        return false;
    if (pText != nullptr)
        pText->assign(reinterpret_cast<const char*>(state.data()) + *pn + 4, cb);
    *pcb = cb;
    *pn += 4 + cb;
    return true;
}

bool Parse(const std::vector<BYTE>& state, std::vector<Variable>& vars)
{
    uint32_t header[2];
    if (state.size() < sizeof header)
        return false;
    std::memcpy(header, state.data(), sizeof header);
    if (header[0] != MAGIC || header[1] != FORMAT)
        return false;
    size_t n = sizeof header, cb;
    while (n < state.size()) {
        Variable v;
        if (!Piece(state, &n, &v.name, &cb) || !Piece(state, &n, &v.layout, &cb) ||
            !Piece(state, &n, nullptr, &v.cbData))
            return false;
        vars.push_back(v);
    }
    return true;
}

std::vector<Element> Elements(const std::string& layout)
{
    std::vector<Element> elements;
    std::istringstream in(layout);
    std::string line;
    while (std::getline(in, line)) {
        Element e;
        // The variable's own line has an empty path: it starts with a blank.
        std::istringstream words(line);
        if (line[0] != ' ')
            words >> e.path;
        words >> e.size >> e.align >> e.offset;
        std::getline(words >> std::ws, e.type);
        elements.push_back(e);
    }
    return elements;
}

// A layout too long for the script's buffer ends in "cut": no other is
// taken for it.
bool IsCut(const std::string& layout)
{
    return layout.size() >= 4 && layout.compare(layout.size() - 4, 4, "cut\n") == 0;
}

// "field 2.1" for ".2.1".
std::string Field(const std::string& path)
{
    return "field " + path.substr(path.empty() || path[0] != '.' ? 0 : 1);
}

// Why a variable of the old layout is not taken by the new one.
std::string Why(const std::string& oldLayout, const std::string& newLayout, size_t cbOld, size_t cbNew)
{
    const std::vector<Element> o = Elements(oldLayout), n = Elements(newLayout);
    if (o.empty() || n.empty() || IsCut(oldLayout) || IsCut(newLayout))
        return "its layout is too large to compare";
    if (o[0].type != n[0].type)
        return o[0].type + " became " + n[0].type;
    // The fields: a field added, removed, of another type or moved first,
    // since a size or an alignment changes with them.
    for (size_t i = 1; i < o.size() || i < n.size(); ++i) {
        if (i >= o.size())
            return "a " + Field(n[i].path) + " was added";
        if (i >= n.size())
            return Field(o[i].path) + " was removed";
        const Element &a = o[i], &b = n[i];
        if (a.path != b.path)
            return a.path.size() < b.path.size() ? "a " + Field(b.path) + " was added"
                                                 : Field(a.path) + " was removed";
        if (a.type != b.type)
            return Field(a.path) + ": " + a.type + " became " + b.type;
        if (a.offset != b.offset)
            return Field(a.path) + " moved from offset " + a.offset + " to " + b.offset;
    }
    for (size_t i = 1; i < o.size(); ++i) {
        const Element &a = o[i], &b = n[i];
        if (a.size != b.size)
            return Field(a.path) + " (" + a.type + "): its size " + a.size + " became " + b.size;
        if (a.align != b.align)
            return Field(a.path) + " (" + a.type + "): its alignment " + a.align + " became " + b.align;
    }
    if (o[0].size != n[0].size)
        return "its size " + o[0].size + " became " + n[0].size;
    if (o[0].align != n[0].align)
        return "its alignment " + o[0].align + " became " + n[0].align;
    if (cbOld != cbNew)
        return "its size " + std::to_string(cbOld) + " became " + std::to_string(cbNew);
    return "its layout changed";
}

}  // namespace

std::string CompareStates(const std::vector<BYTE>& handed, const std::vector<BYTE>& fresh, int* pnKept)
{
    *pnKept = -1;
    std::vector<Variable> olds, news;
    if (!Parse(handed, olds))
        return "";
    *pnKept = 0;
    Parse(fresh, news);  // a version without ON_STATE takes nothing
    std::string report;
    auto add = [&report](const std::string& text) { report += (report.empty() ? "" : "; ") + text; };
    for (const Variable& v : news) {
        const Variable* pOld = nullptr;
        for (const Variable& o : olds)
            if (o.name == v.name)
                pOld = &o;
        if (pOld == nullptr) {
            add(v.name + " is new");
        } else if (pOld->layout == v.layout && pOld->cbData == v.cbData && !IsCut(v.layout)) {
            add(v.name + " kept");
            ++*pnKept;
        } else {
            add(v.name + " refused: " + Why(pOld->layout, v.layout, pOld->cbData, v.cbData));
        }
    }
    for (const Variable& o : olds) {
        bool bThere = false;
        for (const Variable& v : news)
            bThere = bThere || v.name == o.name;
        if (!bThere)
            add(o.name + " is gone");
    }
    return report;
}
