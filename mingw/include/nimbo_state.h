/* nimbo_state.h of the script tool chain: a script's state handed to its
 * next version when the host reloads it (for instance nimbo-run --watch).
 *
 * Include it after "nimbo.h". Before it unloads a version, the host stops
 * its run and sends NM_SAVE_STATE; after it has loaded the next version, and
 * before that version's NM_RUN, it sends NM_RESTORE_STATE with the bytes the
 * old one wrote. The state is plain bytes: no pointers (into the old
 * module's memory, which is gone by then), no objects that own memory.
 *
 * The short way: name the variables in the message map with ON_STATE, as
 * many as there are, in one entry:
 *
 *     static int g_nCount;
 *     static struct { float x, y; } g_position;
 *     BEGIN_MESSAGE_MAP
 *         ON_MESSAGE(NM_RUN, OnRun)
 *         ON_STATE(g_nCount, g_position)
 *     END_MESSAGE_MAP
 *
 * Each variable is handed over by its name, with its layout: its type, size
 * and alignment and, for a struct or an array, those of every field in
 * order. The next version takes a variable of the same name only when its
 * layout is the same; any other starts from its own initial value, and the
 * host says which were kept and why the others were refused. A type that
 * holds a pointer or a reference is refused when the script is compiled
 * (where it can be seen: in scalars, arrays and structs of public fields,
 * not inside a union or a class with private fields).
 *
 * NimboSaveState and NimboRestoreState are the long way, for handlers of
 * one's own that write and read the bytes themselves.
 */
#ifndef NIMBO_KIT_STATE_H
#define NIMBO_KIT_STATE_H

#include <windows.h>

/* The engine's messages, and what NM_SAVE_STATE hands over: as the host's
 * Nimbo.h defines them (a test holds the two alike). The host refuses to
 * send these values itself. */
#define NM_SAVE_STATE ((UINT)0xFFFFFF00u)
#define NM_RESTORE_STATE ((UINT)0xFFFFFF01u)

/* pfnWrite appends cbData bytes to the state and returns TRUE, or FALSE (the
 * state unchanged) past the engine's limit of 64 MiB. */
typedef struct _NIMBO_STATE_WRITER {
    void* pContext;
    BOOL(__stdcall* pfnWrite)(struct _NIMBO_STATE_WRITER* pWriter, const void* pData, DWORD cbData);
} NIMBO_STATE_WRITER;

/* In an NM_SAVE_STATE handler: appends cb bytes to the state. */
NIMBO_KIT_INLINE BOOL NimboSaveState(WPARAM wParam, const void* pData, size_t cb)
{
    NIMBO_STATE_WRITER* pWriter = (NIMBO_STATE_WRITER*)wParam;
    if (pWriter == 0 || cb > 0xFFFFFFFFu)
        return FALSE;
    return pWriter->pfnWrite(pWriter, pData, (DWORD)cb);
}

/* In an NM_RESTORE_STATE handler: copies the state into pData when it holds
 * exactly cb bytes; otherwise FALSE, and pData keeps its value. */
NIMBO_KIT_INLINE BOOL NimboRestoreState(WPARAM wParam, LPARAM lParam, void* pData, size_t cb)
{
    if (wParam == 0 || lParam < 0 || (size_t)lParam != cb)
        return FALSE;
    memcpy(pData, (const void*)wParam, cb);
    return TRUE;
}

#ifdef __cplusplus

/* What ON_STATE writes, and the host reads (the engine's StateCheck):
 *   "NMST" and the format's number 1, as a 4-byte little-endian word, then
 *   per variable: its name, its layout and its bytes, each as a 4-byte
 *   length and as many bytes.
 * The layout is text, a line per element: the variable itself first, then
 * each field of a struct in order (nested fields after their struct, array
 * elements once, as "[]"):
 *   "<path> <size> <alignment> <offset> <type>\n"
 * with the path "" for the variable, ".1", ".2" for its fields, ".2.1" for a
 * field of the second, ".3[]" for the element of the third. */
namespace nimbo_state {

const unsigned MAGIC = 0x54534D4Eu; /* "NMST" */
const unsigned FORMAT = 1;
const size_t LAYOUT_MAX = 8192;

template <class... T> struct Types {};

/* Converts to anything but an array, for counting a struct's fields. */
struct Any {
    template <class U> operator U() const;
};

template <unsigned long... I> struct Seq {};

/* T{{x}, ... n times} is well-formed exactly while n does not exceed the
 * fields of the aggregate T: a braced element initialises one field whole,
 * never by brace elision, so arrays and nested structs count once. */
template <class T, class S, class = void> struct Takes {
    static const bool value = false;
};
template <class T, unsigned long... I> struct Takes<T, Seq<I...>, decltype((void)T{{((void)I, Any{})}...})> {
    static const bool value = true;
};

const unsigned long FIELDS_MAX = 32;

/* Up to FIELDS_MAX + 1: more than can be bound. */
template <class T, unsigned long N = 0> constexpr unsigned long FieldCount()
{
    if constexpr (N <= FIELDS_MAX && Takes<T, Seq<__integer_pack(N + 1)...>>::value)
        return FieldCount<T, N + 1>();
    else
        return N;
}

template <class T> struct Bases {
    typedef Types<__bases(T)...> type;
};

/* A struct of public fields, no base class and not too many fields: its
 * fields can be bound by name. */
template <class T> constexpr bool IsEnumerable()
{
    if constexpr (__is_class(T) && !__is_union(T) && __is_aggregate(T)) {
        if constexpr (__is_same(typename Bases<T>::type, Types<>))
            return FieldCount<T>() <= FIELDS_MAX;
        else
            return false;
    } else {
        return false;
    }
}

template <class T> struct Plain { typedef T type; };
template <class T> struct Plain<T&> : Plain<T> {};
template <class T> struct Plain<const T> { typedef T type; };
template <class T> struct Plain<volatile T> { typedef T type; };
template <class T> struct Plain<const volatile T> { typedef T type; };
template <class T, unsigned long N> struct Plain<const T[N]> { typedef T type[N]; };
template <class T, unsigned long N> struct Plain<volatile T[N]> { typedef T type[N]; };
template <class T, unsigned long N> struct Plain<const volatile T[N]> { typedef T type[N]; };
template <class T> struct ElementOf {
    static const bool array = false;
};
template <class T, unsigned long N> struct ElementOf<T[N]> : Plain<T> {
    static const bool array = true;
};

/* visit(field, ...) with every field of t. */
template <class T, class F> constexpr auto ApplyFields(T& t, F visit)
{
    constexpr unsigned long n = FieldCount<T>();
    if constexpr (n == 0) { (void)t; return visit(); }
    else if constexpr (n == 1) { auto& [f1] = t; return visit(f1); }
    else if constexpr (n == 2) { auto& [f1,f2] = t; return visit(f1,f2); }
    else if constexpr (n == 3) { auto& [f1,f2,f3] = t; return visit(f1,f2,f3); }
    else if constexpr (n == 4) { auto& [f1,f2,f3,f4] = t; return visit(f1,f2,f3,f4); }
    else if constexpr (n == 5) { auto& [f1,f2,f3,f4,f5] = t; return visit(f1,f2,f3,f4,f5); }
    else if constexpr (n == 6) { auto& [f1,f2,f3,f4,f5,f6] = t; return visit(f1,f2,f3,f4,f5,f6); }
    else if constexpr (n == 7) { auto& [f1,f2,f3,f4,f5,f6,f7] = t; return visit(f1,f2,f3,f4,f5,f6,f7); }
    else if constexpr (n == 8) { auto& [f1,f2,f3,f4,f5,f6,f7,f8] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8); }
    else if constexpr (n == 9) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9); }
    else if constexpr (n == 10) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10); }
    else if constexpr (n == 11) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11); }
    else if constexpr (n == 12) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12); }
    else if constexpr (n == 13) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13); }
    else if constexpr (n == 14) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14); }
    else if constexpr (n == 15) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15); }
    else if constexpr (n == 16) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16); }
    else if constexpr (n == 17) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17); }
    else if constexpr (n == 18) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18); }
    else if constexpr (n == 19) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19); }
    else if constexpr (n == 20) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20); }
    else if constexpr (n == 21) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21); }
    else if constexpr (n == 22) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22); }
    else if constexpr (n == 23) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23); }
    else if constexpr (n == 24) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24); }
    else if constexpr (n == 25) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25); }
    else if constexpr (n == 26) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26); }
    else if constexpr (n == 27) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27); }
    else if constexpr (n == 28) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28); }
    else if constexpr (n == 29) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29); }
    else if constexpr (n == 30) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30); }
    else if constexpr (n == 31) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30,f31] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30,f31); }
    else if constexpr (n == 32) { auto& [f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30,f31,f32] = t; return visit(f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,f18,f19,f20,f21,f22,f23,f24,f25,f26,f27,f28,f29,f30,f31,f32); }
}

/* The fields' types, for the compile-time check. */
struct TypesOf {
    template <class... A> Types<A...>* operator()(A&...) const { return 0; }
};
template <class T> struct FieldTypes {
    typedef decltype(ApplyFields(*(T*)0, TypesOf{})) type;
};

template <class T> struct HoldsPointer;
template <class L> struct AnyHoldsPointer;
template <class... A> struct AnyHoldsPointer<Types<A...>*> {
    static const bool value = (false || ... || HoldsPointer<A>::value);
};
template <class T> struct HoldsPointer {
    static constexpr bool Value()
    {
        if constexpr (IsEnumerable<T>())
            return AnyHoldsPointer<typename FieldTypes<T>::type>::value;
        else
            return false;
    }
    static const bool value = Value();
};
template <class T> struct HoldsPointer<T*> { static const bool value = true; };
template <class T> struct HoldsPointer<T* const> { static const bool value = true; };
template <class T, class C> struct HoldsPointer<T C::*> { static const bool value = true; };
template <class T> struct HoldsPointer<T&> { static const bool value = true; };
template <class T> struct HoldsPointer<const T> : HoldsPointer<T> {};
template <class T> struct HoldsPointer<volatile T> : HoldsPointer<T> {};
template <class T> struct HoldsPointer<const volatile T> : HoldsPointer<T> {};
template <class T, unsigned long N> struct HoldsPointer<T[N]> : HoldsPointer<T> {};
template <class T, unsigned long N> struct HoldsPointer<const T[N]> : HoldsPointer<T> {};
template <class T, unsigned long N> struct HoldsPointer<volatile T[N]> : HoldsPointer<T> {};

/* The layout's text, in a buffer of its own; too long a layout is cut, and
 * a cut layout matches no other (its last line says so). */
struct Layout {
    char sz[LAYOUT_MAX];
    size_t n = 0;
    bool bCut = false;
    void Add(const char* pszPath, size_t cb, size_t nAlign, size_t nOffset, const char* pszType, size_t cbType)
    {
        char szLine[512];
        int nLine = snprintf(szLine, sizeof szLine, "%s %lu %lu %lu %.*s\n", pszPath, (unsigned long)cb,
                             (unsigned long)nAlign, (unsigned long)nOffset, (int)cbType, pszType);
        if (nLine < 0 || (size_t)nLine >= sizeof szLine || n + (size_t)nLine + 8 > sizeof sz) {
            if (!bCut)
                n += (size_t)snprintf(sz + n, sizeof sz - n, "cut\n");
            bCut = true;
            return;
        }
        memcpy(sz + n, szLine, (size_t)nLine);
        n += (size_t)nLine;
    }
};

/* The name of T as g++ spells it ("int", "float [3]", "<unnamed struct>"). */
template <class T> void TypeName(const char** ppsz, size_t* pcb)
{
    const char* psz = __PRETTY_FUNCTION__;
    const char* pStart = strstr(psz, "[with T = ");
    pStart = pStart ? pStart + 10 : psz;
    const char* pEnd = strchr(pStart, ';');
    if (pEnd == 0)
        pEnd = pStart + strlen(pStart) - (pStart == psz ? 0 : 1);
    *ppsz = pStart;
    *pcb = (size_t)(pEnd - pStart);
}

template <class T> void Describe(Layout& layout, const char* pszPath, size_t nOffset)
{
    const char* pszType;
    size_t cbType;
    TypeName<T>(&pszType, &cbType);
    layout.Add(pszPath, sizeof(T), alignof(T), nOffset, pszType, cbType);
    char szPath[256];
    if constexpr (ElementOf<T>::array) {
        snprintf(szPath, sizeof szPath, "%s[]", pszPath);
        Describe<typename ElementOf<T>::type>(layout, szPath, 0);
    } else if constexpr (IsEnumerable<T>()) {
        /* Offsets from a real object: a field's place is the distance of
         * its binding from the object. */
        static T probe;
        int nField = 0;
        ApplyFields(probe, [&](auto&... field) {
            ((snprintf(szPath, sizeof szPath, "%s.%d", pszPath, ++nField),
              Describe<typename Plain<decltype(field)>::type>(
                  layout, szPath, (size_t)((const char*)&field - (const char*)&probe))),
             ...);
            return 0;
        });
    }
}

/* T's layout, described once. */
template <class T> Layout MakeLayout()
{
    Layout layout;
    Describe<T>(layout, "", 0);
    return layout;
}
template <class T> const Layout& LayoutOf()
{
    static const Layout layout = MakeLayout<T>();
    return layout;
}

template <class T> void Check()
{
    static_assert(__is_trivially_copyable(T), "a state variable must be plain data");
    static_assert(!HoldsPointer<T>::value,
                  "a state variable must hold no pointer or reference: it would point into the "
                  "version that is unloaded; keep an index or an offset instead");
}

/* The next name of "a, b.c, d" (the text of ON_STATE's arguments). */
inline void NextName(const char** ppsz, const char** ppszName, size_t* pcb)
{
    const char* p = *ppsz;
    while (*p == ' ' || *p == ',')
        ++p;
    const char* pStart = p;
    int nDepth = 0;
    for (; *p && (nDepth > 0 || *p != ','); ++p) {
        if (*p == '(' || *p == '[')
            ++nDepth;
        else if (*p == ')' || *p == ']')
            --nDepth;
    }
    const char* pEnd = p;
    while (pEnd > pStart && pEnd[-1] == ' ')
        --pEnd;
    *ppsz = p;
    *ppszName = pStart;
    *pcb = (size_t)(pEnd - pStart);
}

inline bool Write(WPARAM wParam, const void* pv, size_t cb)
{
    unsigned cb32 = (unsigned)cb;
    return NimboSaveState(wParam, &cb32, 4) && NimboSaveState(wParam, pv, cb);
}

template <class T> bool SaveOne(WPARAM wParam, const char** ppszNames, T& var)
{
    const char* pszName;
    size_t cbName;
    NextName(ppszNames, &pszName, &cbName);
    const Layout& layout = LayoutOf<T>();
    return Write(wParam, pszName, cbName) && Write(wParam, layout.sz, layout.n) &&
           Write(wParam, (const void*)&var, sizeof var);
}

template <class... T> int Save(WPARAM wParam, const char* pszNames, T&... vars)
{
    (Check<T>(), ...);
    const unsigned header[2] = {MAGIC, FORMAT};
    if (!NimboSaveState(wParam, header, sizeof header))
        return -1;
    /* In order: each takes the next name. */
    bool bSaved = true;
    ((bSaved = bSaved && SaveOne(wParam, &pszNames, vars)), ...);
    return bSaved ? 0 : -1;
}

/* One piece of the state: 4 bytes of length and the bytes; false past its
 * end. */
inline bool Read(const char** pp, const char* pEnd, const char** ppData, size_t* pcb)
{
    unsigned cb32;
    if ((size_t)(pEnd - *pp) < 4)
        return false;
    memcpy(&cb32, *pp, 4);
    if ((size_t)(pEnd - *pp) - 4 < cb32)
        return false;
    *ppData = *pp + 4;
    *pcb = cb32;
    *pp += 4 + cb32;
    return true;
}

/* var takes the state's variable of its name when its layout is the same. */
template <class T> int RestoreOne(const char* pState, const char* pEnd, const char** ppszNames, T& var)
{
    const char* pszName;
    size_t cbName;
    NextName(ppszNames, &pszName, &cbName);
    const Layout& layout = LayoutOf<T>();
    const char *p = pState + 8, *pName, *pLayout, *pData;
    size_t cbN, cbL, cbD;
    while (Read(&p, pEnd, &pName, &cbN) && Read(&p, pEnd, &pLayout, &cbL) && Read(&p, pEnd, &pData, &cbD)) {
        if (cbN != cbName || memcmp(pName, pszName, cbName) != 0)
            continue;
        if (layout.bCut || cbL != layout.n || memcmp(pLayout, layout.sz, cbL) != 0 || cbD != sizeof var)
            return 0;
        memcpy((void*)&var, pData, sizeof var);
        return 1;
    }
    return 0;
}

/* The number of variables taken. */
template <class... T> int Restore(WPARAM wParam, LPARAM lParam, const char* pszNames, T&... vars)
{
    (Check<T>(), ...);
    const char* pState = (const char*)wParam;
    unsigned header[2];
    if (pState == 0 || lParam < 8)
        return 0;
    memcpy(header, pState, sizeof header);
    if (header[0] != MAGIC || header[1] != FORMAT)
        return 0;
    int nTaken = 0;
    ((nTaken += RestoreOne(pState, pState + lParam, &pszNames, vars)), ...);
    return nTaken;
}

} /* namespace nimbo_state */

/* The entries of a message map that hand the variables over: each by its
 * name, taken by the next version when its layout is the same.
 * NM_RESTORE_STATE's result is the number of variables taken. */
#define ON_STATE(...)                                                           \
    ON_MESSAGE_INLINE(NM_SAVE_STATE)                                            \
    return nimbo_state::Save(wParam, #__VA_ARGS__, __VA_ARGS__);                \
    ON_MESSAGE_INLINE(NM_RESTORE_STATE)                                         \
    return nimbo_state::Restore(wParam, lParam, #__VA_ARGS__, __VA_ARGS__);

#endif /* __cplusplus */

#endif
