// NimboSetup.conf: what Exit writes, what the next start reads back, and
// what happens with a configuration that is broken, out of reach, or cannot
// be written.
#include <algorithm>
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "NimboSetupConf.h"
#include "child.h"
#include "setup_driver.h"

namespace fs = std::filesystem;

namespace {

const char g_szConf[] = "NimboSetup.conf";

// The four fields in the order of the file, with their controls.
struct FIELD
{
    const char* pszName;
    const char* pszID;
};
const FIELD g_fields[] = {{"ProjectPath", "1005"}, {"OutputPath", "1008"}, {"MinGWDir", "1006"}, {"NimboDir", "1007"}};

std::string ConfOf(const std::string& project, const std::string& output, const std::string& mingw,
                   const std::string& nimbo)
{
    return ConfEntry("ProjectPath", project) + ConfEntry("OutputPath", output) + ConfEntry("MinGWDir", mingw) +
           ConfEntry("NimboDir", nimbo);
}

} // namespace

// First start: nothing to read, nothing to complain about. Exit with the four
// fields empty writes the four q~~ assignments, exactly, and the next start
// shows four empty fields again.
TEST(SetupConf, FirstStartAndEmptyFields)
{
    TempDir dir;
    SETUPRUN first = RunSetup(dir.path(), {"state", "start", "click", "2"});
    ASSERT_EQ(first.Get("ended"), "1") << first.strErr;
    EXPECT_FALSE(first.Has("left_open"));
    EXPECT_FALSE(first.Has("box1.text")) << first.Get("box1.text");
    for (const char* id : {"1003", "1004", "1005", "1006", "1007", "1008"})
        EXPECT_EQ(first.Get(std::string("start.") + id), "") << "control " << id;
    EXPECT_EQ(first.Get("start.caption"), "Nimbo Setup");
    EXPECT_EQ(first.Get("start.focus"), "1005"); // the first tab stop
    EXPECT_EQ(ReadFile(dir.path() / g_szConf), ConfOf("", "", "", ""));
    EXPECT_NE(ReadFile(dir.path() / g_szConf).find("$ProjectPath = q~~;\n"), std::string::npos);

    SETUPRUN second = RunSetup(dir.path(), {"state", "start", "click", "2"});
    for (const char* id : {"1004", "1005", "1006", "1007", "1008"})
        EXPECT_EQ(second.Get(std::string("start.") + id), "") << "control " << id;
    EXPECT_EQ(ReadFile(dir.path() / g_szConf), ConfOf("", "", "", ""));
}

// Exit writes each field as an entry of its own, in the file's order, and
// the text is exactly the design's: doubled backslashes inside q~...~.
TEST(SetupConf, ExitWritesTheFourEntries)
{
    TempDir dir;
    RunSetup(dir.path(), {"set", "1005", "C:\\Projects\\MySuperApp", "set", "1008", "C:\\Projects\\MySuperApp\\Output",
                          "set", "1006", "MinGW\\bin", "set", "1007", "MyNimboDir", "click", "2"});
    const std::string conf = ReadFile(dir.path() / g_szConf);
    EXPECT_EQ(conf, ConfOf("C:\\Projects\\MySuperApp", "C:\\Projects\\MySuperApp\\Output", "MinGW\\bin", "MyNimboDir"));
    EXPECT_EQ(conf.rfind("\n# Variable: ProjectPath | Type: String\n# Comment: \n\n$ProjectPath = "
                         "q~C:\\\\Projects\\\\MySuperApp~;\n",
                         0),
              0u);
}

// Whatever a field holds comes back unchanged at the next start, and no
// value can put Perl code into the file: the injections below would set
// another variable, print, or die if they ran.
TEST(SetupConf, ValuesSurviveExitAndNextStart)
{
    const std::vector<std::string> values = {
        "C:\\Projects\\MySuperApp",       // backslashes
        "C:\\Projects\\",                 // a trailing backslash
        "\\\\server\\share\\\\",          // doubled ones, and two at the end
        "a~b",                            // the delimiter
        "~",                              // the delimiter alone
        "~; $main::injected = 1; print \"injected\"; die \"injected\"; q~",
        "it's \"quoted\"",                // quotes
        "$HOME @INC %ENV ${x} @{[die]}",  // what Perl interpolates elsewhere
        "  two  blanks  ",                // blanks, leading and trailing
        "~!|^%&*+/:;?`'\",.-#=@ all delimiters\\", // no q delimiter is free
        "\xc3\xa9t\xc3\xa9 \\x{41} \\~", // 8-bit text, and backslash escapes as text
        "C:\\Caf\xe9\\\x93quoted\x94",   // Windows-1252 text, as a Windows program writes it
        "",
    };
    TempDir dir;
    for (size_t first = 0; first < values.size(); first += 4) {
        SCOPED_TRACE("values from " + std::to_string(first));
        ACTIONS actions;
        for (size_t f = 0; f < 4; ++f)
            actions.insert(actions.end(), {"set", g_fields[f].pszID, values[(first + f) % values.size()]});
        actions.insert(actions.end(), {"click", "2"});
        RunSetup(dir.path(), actions);
        const std::string conf = ReadFile(dir.path() / g_szConf);

        SETUPRUN next = RunSetup(dir.path(), {"state", "start", "key", "escape"});
        EXPECT_EQ(next.Get("start.1004"), "") << conf; // nothing died, nothing warned
        for (size_t f = 0; f < 4; ++f) {
            const std::string& value = values[(first + f) % values.size()];
            EXPECT_EQ(next.Get(std::string("start.") + g_fields[f].pszID), value) << g_fields[f].pszName << "\n" << conf;
            // A value without the delimiter keeps the design's entry.
            if (value.find('~') == std::string::npos) {
                EXPECT_NE(conf.find(ConfEntry(g_fields[f].pszName, value)), std::string::npos) << conf;
            }
        }
        // Written back unchanged by the Escape above.
        EXPECT_EQ(ReadFile(dir.path() / g_szConf), conf);
    }
}

// A line end in a value (a field holds one when the file gave it one) is
// kept exactly, in the q quotes as in any other character.
TEST(SetupConf, LineEndsInValuesAreKept)
{
    TempDir dir;
    WriteFile(dir.path() / g_szConf, "$ProjectPath = \"two\\nlines\";\n$OutputPath = \"cr\\r\\nlf~\\n\";\n");
    RunSetup(dir.path(), {"click", "2"});
    const std::string conf = ReadFile(dir.path() / g_szConf);
    SETUPRUN next = RunSetup(dir.path(), {"state", "start", "key", "escape"});
    EXPECT_EQ(next.Get("start.1005"), "two\nlines") << conf;
    EXPECT_EQ(next.Get("start.1008"), "cr\r\nlf~\n") << conf;
    EXPECT_EQ(next.Get("start.1004"), "");
}

namespace {

// What the errors pane says at the end when a configuration is kept and
// the fields are saved beside it instead.
std::string KeptNote(const fs::path& aside)
{
    return "NimboSetup.conf could not be read,\nso it is kept as it is.\nExit saves the fields to\n" +
           aside.string() + "\ninstead.\n";
}

} // namespace

// A configuration that does not compile: its error in the errors pane, no
// field read (nothing of it ran). It is kept as it is, and Exit saves the
// fields beside it, under the name the errors pane gives; a second start
// with the file still broken takes the next free name.
TEST(SetupConf, ConfigurationThatDoesNotCompileIsKept)
{
    TempDir dir;
    const std::string broken = "$ProjectPath = q~first~;\n$OutputPath = ;;; q~second;\n";
    WriteFile(dir.path() / g_szConf, broken);
    // How the dialog looks then, for the build's artifacts.
    const std::string shot = std::string(NIMBO_ARTIFACTS_DIR) + "/NimboSetup-conf-kept.png";
    fs::create_directories(NIMBO_ARTIFACTS_DIR);
    fs::remove(shot);
    SETUPRUN run = RunSetup(dir.path(), {"state", "start", "shot", shot, "set", "1005", "typed", "click", "2"});
    EXPECT_FALSE(run.Has("shot_failed"));
    EXPECT_TRUE(fs::exists(shot));
    const std::string errors = run.Get("start.1004");
    EXPECT_NE(errors.find("Can't find string terminator \"~\""), std::string::npos) << errors;
    EXPECT_EQ(errors.substr(errors.find("\nNimboSetup.conf") + 1), KeptNote(dir.path() / "NimboSetup-1.conf"))
        << errors;
    for (const char* id : {"1005", "1006", "1007", "1008"})
        EXPECT_EQ(run.Get(std::string("start.") + id), "") << id;
    EXPECT_FALSE(run.Has("box1.text")); // a script's error is no interpreter failure
    EXPECT_EQ(ReadFile(dir.path() / g_szConf), broken);
    EXPECT_EQ(ReadFile(dir.path() / "NimboSetup-1.conf"), ConfOf("typed", "", "", ""));

    // The next start, with the file still broken, reads the fields back from
    // beside it and saves them there again.
    SETUPRUN again = RunSetup(dir.path(), {"state", "start", "set", "1007", "again", "key", "escape"});
    const std::string side = (dir.path() / "NimboSetup-1.conf").string();
    EXPECT_NE(again.Get("start.1004").find("so it is kept as it is.\nThe fields come from\n" + side +
                                           "\nand Exit saves them there.\n"),
              std::string::npos)
        << again.Get("start.1004");
    EXPECT_EQ(again.Get("start.1005"), "typed");
    EXPECT_EQ(ReadFile(dir.path() / g_szConf), broken);
    EXPECT_EQ(ReadFile(side), ConfOf("typed", "", "", "again"));
    EXPECT_FALSE(fs::exists(dir.path() / "NimboSetup-2.conf"));
}

// A configuration that would read only in part (a NUL byte, where the
// interpreter stops), never end (a loop: the dialog shows within its time
// limit and says why) or end the tool (a death whose text dies in turn with
// a text that exits) is kept as it is, like any it cannot read.
TEST(SetupConf, ConfigurationThatWouldCutHangOrEndTheToolIsKept)
{
    const std::string loop = "while (1) {}";
    struct CASE
    {
        const char* pszName;
        std::string strConf;
        std::string strError; // the errors pane begins with it
    } cases[] = {
        {"NUL", ConfEntry("ProjectPath", "p") + std::string("\0", 1) + ConfEntry("MinGWDir", "MinGW/bin"),
         "NimboSetup.conf cannot be read\n(it holds a NUL byte),\n"},
        {"loop", ConfEntry("ProjectPath", "p") + loop + ";\n", "The script ran longer than 5 seconds: it was stopped.\n"},
        {"loop in BEGIN", "BEGIN { " + loop + " }\n", "The script ran longer than 5 seconds: it was stopped.\n"},
        {"nested death", ConfEntry("ProjectPath", "p") +
                             "package Inner; use overload '\"\"' => sub { exit 7 };\n"
                             "package Outer; use overload '\"\"' => sub { die bless({}, 'Inner') };\n"
                             "package main; die bless({}, 'Outer');\n",
         "exit 7 called: the script ended there.\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a signal back until the thread calls code it
        // watches, which the interpreter's loop never does: the time limit
        // cannot reach it there.
        if (c.strError.rfind("The script ran longer", 0) == 0)
            continue;
#endif
        TempDir dir;
        WriteFile(dir.path() / g_szConf, c.strConf);
        SETUPRUN run = RunSetup(dir.path(), {"state", "start", "click", "2"});
        EXPECT_EQ(run.Get("ended"), "1") << run.strErr;
        EXPECT_EQ(run.Get("start.1004").rfind(c.strError, 0), 0u) << run.Get("start.1004");
        EXPECT_EQ(ReadFile(dir.path() / g_szConf), c.strConf);
        EXPECT_TRUE(fs::exists(dir.path() / "NimboSetup-1.conf"));
    }
}

// Every way a configuration can fail to be read keeps it: it dies half-way
// (what it assigned before is there), it calls exit, it warns, its variable
// dies when read, it is no file that can be read. Nothing of the old file is
// lost, and the fields go beside it.
TEST(SetupConf, ConfigurationThatCannotBeReadIsKept)
{
    struct CASE
    {
        const char* pszName;
        std::string strConf; // "" for a directory in its place
        const char* pszError; // what the errors pane says first
        const char* pszProject; // the project field at the start
    } cases[] = {
        {"one ';' missing", "$ProjectPath = q~first~\n$OutputPath = q~second~;\n",
         "Scalar found where operator expected", ""},
        {"dies", "$ProjectPath = q~first~;\ndie \"stopped half-way\\n\";\n$OutputPath = q~second~;\n",
         "stopped half-way\n", "first"},
        {"exits", "$ProjectPath = q~first~;\nexit;\n$OutputPath = q~second~;\n",
         "exit 0 called: the script ended there.\n", "first"},
        {"exits in a BEGIN block", "BEGIN { exit 4 }\n$ProjectPath = q~first~;\n",
         "exit 4 called: the script ended there.\n", ""},
        {"warns", "use warnings;\n$ProjectPath = q~first~ . undef;\n", "Use of uninitialized value", "first"},
        {"its variable dies when read",
         "package Dying; sub TIESCALAR { bless {}, shift } sub FETCH { die \"not now\\n\" }\n"
         "package Config; tie $ProjectPath, 'Dying';\n",
         "not now\n", ""},
        {"directory", "", "", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        if (c.strConf.empty()) {
            fs::create_directory(dir.path() / g_szConf);
        } else {
            WriteFile(dir.path() / g_szConf, c.strConf);
        }
        SETUPRUN run = RunSetup(dir.path(), {"state", "start", "set", "1008", "typed", "click", "2"});
        EXPECT_EQ(run.Get("ended"), "1") << run.strErr;
        const std::string errors = run.Get("start.1004");
        EXPECT_EQ(errors.rfind(c.pszError, 0), 0u) << errors;
        EXPECT_EQ(run.Get("start.1005"), c.pszProject);
        if (c.strConf.empty()) {
            EXPECT_EQ(errors, "NimboSetup.conf cannot be read\n(" + std::string(std::strerror(EISDIR)) +
                                  "),\nso it is kept as it is.\nExit saves the fields to\n" +
                                  (dir.path() / "NimboSetup-1.conf").string() + "\ninstead.\n");
            EXPECT_TRUE(fs::is_directory(dir.path() / g_szConf));
        } else {
            EXPECT_NE(errors.find(KeptNote(dir.path() / "NimboSetup-1.conf")), std::string::npos) << errors;
            EXPECT_EQ(ReadFile(dir.path() / g_szConf), c.strConf);
        }
        EXPECT_EQ(ReadFile(dir.path() / "NimboSetup-1.conf"), ConfOf(c.pszProject, "typed", "", ""));
        EXPECT_FALSE(run.Has("box1.text")) << run.Get("box1.text");
    }
}

// What an editor or a hand leaves in a configuration that still reads: a
// byte order mark, a last comment without a line end, __END__ and notes
// after it, POD. The fields come back, and Exit writes the file anew.
TEST(SetupConf, ConfigurationAsEditorsLeaveIt)
{
    const std::string entries = ConfOf("project", "output", "mingw", "nimbo");
    const std::string confs[] = {
        "\xEF\xBB\xBF" + entries,
        entries + "# my own last note, without a line end",
        entries + "__END__\nnotes { that are no Perl\n",
        "=pod\n\nMy paths.\n\n=cut\n" + entries + "\n=head1 MORE\n\nand no =cut after it\n",
    };
    for (const std::string& conf : confs) {
        SCOPED_TRACE(conf);
        TempDir dir;
        WriteFile(dir.path() / g_szConf, conf);
        SETUPRUN run = RunSetup(dir.path(), {"state", "start", "click", "2"});
        EXPECT_EQ(run.Get("start.1004"), "");
        EXPECT_EQ(run.Get("start.1005"), "project");
        EXPECT_EQ(run.Get("start.1008"), "output");
        EXPECT_EQ(run.Get("start.1006"), "mingw");
        EXPECT_EQ(run.Get("start.1007"), "nimbo");
        EXPECT_EQ(ReadFile(dir.path() / g_szConf), entries);
        EXPECT_FALSE(fs::exists(dir.path() / "NimboSetup-1.conf"));
    }
}

// Exit that cannot write the whole file (the disk is full when only part of
// it fits) keeps the old file as it was and leaves nothing beside it.
TEST(SetupConf, FailedWriteKeepsTheOldFile)
{
    TempDir dir;
    const std::string good = ConfOf("good project", "good output", "good mingw", "good nimbo");
    WriteFile(dir.path() / g_szConf, good);
    InstalledProgram(dir.path()); // copied before the limit applies to the copy
    SETUPRUN run = RunSetup(dir.path(), {"set", "1005", std::string(400, 'p'), "fsizelimit", "150", "click", "2"});
    EXPECT_EQ(run.Get("ended"), "1") << run.strErr; // the dialog ended anyway
    // ... and said that the fields were not kept.
    EXPECT_EQ(run.Get("box1.text"), "The fields could not be saved to\n" + (dir.path() / g_szConf).string() + "\n(" +
                                        std::strerror(EFBIG) + ").");
    EXPECT_EQ(ReadFile(dir.path() / g_szConf), good);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == g_szConf || name == "NimboSetup") << "left behind: " << name;
    }
}

// A file that cannot take the new one's place (here a directory of that
// name): false, the old one untouched, no temporary file left.
TEST(SetupConf, WriteTextFileThatCannotReplace)
{
    TempDir dir;
    fs::create_directory(dir.path() / "taken");
    WriteFile(dir.path() / "taken" / "inside", "x");
    EXPECT_FALSE(WriteTextFile(dir.file("taken").c_str(), "text"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    std::string text = "whole text\n";
    EXPECT_TRUE(SaveText(text, dir.file("plain").c_str(), true));
    EXPECT_EQ(text, "");
    EXPECT_EQ(ReadFile(dir.path() / "plain"), "whole text\n");
    text = "kept";
    EXPECT_TRUE(SaveText(text, nullptr, false)); // no path: nothing written
    EXPECT_EQ(text, "kept");
}

// The new text goes through a file beside the old one that nobody can
// have prepared: its name is new at every write and cannot be guessed, it
// is created for this user alone and never through a link. A link planted
// at a name the tool might have used leaves its target alone.
TEST(SetupConf, WriteTextFileThroughAnUnguessableFile)
{
    TempDir dir;
    const std::string path = dir.file(g_szConf);
    const std::string target = dir.file("precious");
    WriteFile(target, "not for the tool");
    fs::create_symlink(target, path + "." + std::to_string(getpid()) + ".tmp");
    fs::create_symlink(target, path + ".tmp");

    const int fdWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fdWatch, 0);
    ASSERT_GE(inotify_add_watch(fdWatch, dir.str().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(WriteTextFile(path.c_str(), "first\n"));
    ASSERT_TRUE(WriteTextFile(path.c_str(), "second\n"));
    std::vector<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fdWatch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len > 0)
                created.push_back(ev->name);
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(fdWatch);

    EXPECT_EQ(ReadFile(path), "second\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(target), "not for the tool");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_NE(created[0], created[1]);
    for (const std::string& name : created) {
        SCOPED_TRACE(name);
        // NimboSetup.conf.<16 hexadecimal digits>.tmp
        ASSERT_EQ(name.size(), std::string(g_szConf).size() + 1 + 16 + 4);
        EXPECT_EQ(name.rfind(std::string(g_szConf) + ".", 0), 0u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", std::string(g_szConf).size() + 1),
                  name.size() - 4);
        EXPECT_FALSE(fs::exists(dir.path() / name)); // renamed into place
    }
    // Nothing but the file, the target and the two links.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// An executable so deep that its configuration path would not fit in 260
// characters: the file there is neither read nor written, and the errors
// pane says so.
TEST(SetupConf, ConfigurationPathTooLong)
{
    TempDir base;
    fs::path deep = base.path();
    while (deep.string().size() < 246) {
        const size_t room = 246 - deep.string().size(); // with the separator
        deep /= std::string(std::clamp<size_t>(room - 1, 1, 40), 'd');
    }
    fs::create_directories(deep);
    ASSERT_LT((deep / "NimboSetup").string().size(), 260u);
    ASSERT_GE((deep / g_szConf).string().size(), 260u);
    const std::string existing = ConfOf("not read", "", "", "");
    WriteFile(deep / g_szConf, existing);

    SETUPRUN run = RunSetup(deep, {"state", "start", "set", "1005", "typed", "click", "2"});
    EXPECT_EQ(run.Get("start.1005"), "");
    EXPECT_NE(run.Get("start.1004").find("too long"), std::string::npos) << run.Get("start.1004");
    EXPECT_EQ(ReadFile(deep / g_szConf), existing);
}
