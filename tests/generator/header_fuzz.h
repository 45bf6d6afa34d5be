// header_fuzz.h: random natives headers and the generator run on each of
// them in one persistent interpreter, as the setup tool runs it, with what
// every run must keep to: it ends (within a time limit); it succeeds only
// with "All Done!" and nothing on its standard error, and then every file is
// written; otherwise it says what is wrong (the header's path and line, or a
// file and the system's reason, never a fault of the generator itself) and
// every file stays as it was. The fuzz test runs a few hundred headers of a
// fixed seed; bench/fuzz runs as many as it is given time for.
#ifndef NIMBO_TESTS_HEADER_FUZZ_H
#define NIMBO_TESTS_HEADER_FUZZ_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "KTPerl.h"

// A header made of declarations a host would write, comments, preprocessor
// lines and plain garbage, then mutated byte by byte.
inline std::string RandomHeader(std::mt19937& rng)
{
    static const char* const kResults[] = {"int", "void", "const char*", "unsigned long", "double", "bool",
                                           "std::string", "std::pair<int, int>", "void*", "long long", "char"};
    static const char* const kTypes[] = {"int", "const char*", "unsigned long", "double", "bool", "std::string",
                                         "std::pair<int, int>", "Vec3", "void*", "float&", "std::string&&",
                                         "const std::vector<int>&", "long long", "char", "void (*cb)(int, int)"};
    static const char* const kNames[] = {"TakeDamage", "getValue", "Print", "H\xC3\xB6he", "_x", "Fire", "Spawn"};
    static const char* const kBadNames[] = {"int", "void", "operator", "static", "NIMBO_NATIVE", "2x", ""};
    static const std::string kPieces[] = {
        "// comment\n", "/* block\n comment */\n", "/*", "*/", "#if 0\n", "#if 1\n", "#else\n", "#endif\n",
        "#define GAME_API\n", "#include <string>\n", "#pragma once\n", "\\\n", "\n", "\r\n", "\r", "\"str,(\"",
        "'c'", "(", ")", ";", ",", "=", "...", "<", ">", "&&", "__stdcall ", "\t", "\xEF\xBB\xBF", "Z ",
        "NIMBO_NATIVE_CALL", "{", "}", "[4]", "(*cb)(int, int)", std::string("\0", 1)};
    auto pick = [&rng](auto& array) -> decltype(array[0]) {
        return array[std::uniform_int_distribution<size_t>(0, std::size(array) - 1)(rng)];
    };
    auto chance = [&rng](int nPercent) { return std::uniform_int_distribution<int>(0, 99)(rng) < nPercent; };

    std::string text;
    if (chance(10))
        text += "\xEF\xBB\xBF";
    const int nLines = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < nLines; ++i) {
        if (chance(85)) {
            std::string line = chance(90) ? "NIMBO_NATIVE " : "";
            line += pick(kResults);
            line += chance(90) ? " NIMBO_NATIVE_CALL " : (chance(50) ? " __stdcall " : " ");
            line += chance(95) ? std::string(pick(kNames)) + std::to_string(i) : std::string(pick(kBadNames));
            line += "(";
            const int nParams = std::uniform_int_distribution<int>(0, 4)(rng);
            for (int p = 0; p < nParams; ++p) {
                if (p > 0)
                    line += ", ";
                const std::string type = pick(kTypes);
                line += type;
                if (type.find('(') == std::string::npos && chance(95))
                    line += std::string(" ") + pick(kNames) + std::to_string(p);
                if (type == "int" && chance(30))
                    line += " = 3";
            }
            line += chance(97) ? ");" : ")";
            if (chance(20))
                line += " // trailing (comment)";
            text += line + "\n";
        } else {
            text += pick(kPieces);
        }
    }
    // Mutations: a piece put in, a byte taken out or changed.
    const int nMutations = chance(60) ? 0 : std::uniform_int_distribution<int>(1, 4)(rng);
    for (int m = 0; m < nMutations && !text.empty(); ++m) {
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: text.insert(at, pick(kPieces)); break;
        case 1: text.erase(at, 1); break;
        default: text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)); break;
        }
    }
    return text;
}

// The generator (resource 2223) in a KTPerl of its own, on a project in a
// temporary directory of its own; the process's current directory is the
// generator's working directory while it runs.
class CGeneratorFuzzer
{
public:
    explicit CGeneratorFuzzer(const std::filesystem::path& root) : m_root(root) {}

    // False, with the reason, when the generator cannot be run at all.
    bool Start(std::string& strWhy)
    {
        namespace fs = std::filesystem;
        for (const char* dir : {"work", "proj", "out/Scripts"})
            fs::create_directories(m_root / dir);
        Write(m_root / "work" / "messages.h", "#define NM_RUN 1\n#define NM_ABORT 2\n#define NM_REGISTER_NATIVES 3\n");
        for (const char* name : {"template.cpp", "NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
            Write(m_root / "work" / name, std::string("// ") + name + "\n");
        std::error_code ec;
        fs::current_path(m_root / "work", ec);
        if (ec || !m_perl.Load()) {
            strWhy = "no interpreter, or no working directory";
            return false;
        }
        m_script = m_perl.CompileResource("SetupScript", 2223);
        if (m_script < 0) {
            m_perl.GetStderr(strWhy);
            return false;
        }
        return true;
    }

    // Runs the generator on header; "" when the run kept to the rules, else
    // what it broke. *pbTaken: whether the generator took the header.
    std::string Run(const std::string& header, bool* pbTaken = nullptr)
    {
        namespace fs = std::filesystem;
        const fs::path project = m_root / "proj", scripts = m_root / "out" / "Scripts";
        fs::remove_all(scripts);
        fs::create_directories(scripts);
        const std::string old = "// the glue before\n";
        Write(project / "MyNimbo.cpp", old);
        Write(project / "MyNimbo.h", old);
        Write(project / "nimbo.natives.h", header);
        m_perl.SetVariable(m_script, "output_path", (m_root / "out").c_str());
        m_perl.SetVariable(m_script, "project_path", project.c_str());
        m_perl.SetVariable(m_script, "nimbo_dir", "Scripts");
        m_perl.SetVariable(m_script, "MinGW_dir", "MinGW/bin");
        m_perl.SetTimeLimit(30);
        const bool bDone = m_perl.Execute(m_script);
        m_perl.SetTimeLimit(0);
        std::string out, err;
        m_perl.GetStdout(out);
        m_perl.GetStderr(err);
        if (pbTaken != nullptr)
            *pbTaken = bDone;

        const std::string natives = (project / "nimbo.natives.h").string();
        const std::string done = "\nAll Done!\n";
        if (bDone != (err.empty() && out.find(done) != std::string::npos))
            return "success and All Done! disagree: " + err;
        for (const fs::path& dir : {project, scripts})
            for (const auto& entry : fs::directory_iterator(dir))
                if (entry.path().extension() == ".tmp")
                    return "left a staged file: " + entry.path().string();
        if (bDone) {
            if (Read(project / "MyNimbo.cpp").rfind("// File generated by NimboSetup on ", 0) != 0 ||
                !fs::exists(scripts / "nimbo.h") || !fs::exists(scripts / "nimbo.def"))
                return "All Done! without the files";
            return "";
        }
        if (out.find(done) != std::string::npos)
            return "All Done! for a failure";
        if (Read(project / "MyNimbo.cpp") != old || Read(project / "MyNimbo.h") != old || fs::exists(scripts / "nimbo.h"))
            return "a failed run changed a file: " + err;
        // A fault of the header names it and its line; nothing else of
        // this layout can fail, and a death with perl's own note of the
        // place is a fault of the generator.
        if (err.rfind(natives + ":", 0) != 0 || err.find(" at (eval ") != std::string::npos)
            return "a failure that names no line of the header: " + err;
        return "";
    }

private:
    static void Write(const std::filesystem::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string Read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_root;
    KTPerl m_perl;
    ScriptHandle m_script = -1;
};

#endif
