// run_session.h: nimbo-run as the tests start it, a real child process whose
// standard output and error the test reads as they come.
#ifndef NIMBO_TESTS_RUN_SESSION_H
#define NIMBO_TESTS_RUN_SESSION_H

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The staged nimbo-run (build/sdk/nimbo-run), and this test process's copy
// of it, with the staged kit beside it.
std::string StagedNimboRunPath();
std::string NimboRunPath();

class CRunSession
{
public:
    // Starts program (nimbo-run by default) with args in the directory cwd.
    CRunSession(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& program = NimboRunPath());
    // Ends the child by force if it still runs, and the processes it
    // started.
    ~CRunSession();
    CRunSession(const CRunSession&) = delete;
    CRunSession& operator=(const CRunSession&) = delete;

    // Waits up to nMs for the predicate over (standard output, standard
    // error) to hold; false if it did not.
    bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred, int nMs);
    // Waits for text on standard output, or on standard error.
    bool WaitForOut(const std::string& text, int nMs);
    bool WaitForErr(const std::string& text, int nMs);
    // Sends SIGINT, as Ctrl-C in a terminal does.
    void Interrupt();
    // Waits up to nMs for the end: the exit status, 128 + the signal that
    // ended it, or -1 when it is still running. After the end, Out and Err
    // hold all it wrote.
    int Wait(int nMs);

    std::string Out();
    std::string Err();

private:
    void Reader(int fd, std::string* pText);

    pid_t m_pid = -1;
    int m_nStatus = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_strOut, m_strErr;
    std::thread m_outReader, m_errReader;
};

// Runs nimbo-run to its end (bounded): its exit status, and its output.
int RunToEnd(const std::vector<std::string>& args, const std::string& cwd, std::string* pOut,
             std::string* pErr);

#endif
