// lock.h: the layer's one lock type, and holding TerminateThread back.
//
// TerminateThread ends a thread of the layer wherever it is. A thread ended
// while it held a lock would leave the lock held for ever, and the next
// thread to take it would hang. So the layer has one lock type: a
// CLayerMutex can be taken only through a CLayerLock, and while a thread
// holds one (or a CDeferTermination), TerminateThread only marks it; the
// thread ends itself as soon as it has let go of the last one. The layer
// uses no other lock (tests/win32 reads its sources to keep it so).
#ifndef NIMBO_WIN32_SRC_LOCK_H
#define NIMBO_WIN32_SRC_LOCK_H

#include <atomic>

#include <pthread.h>

namespace nimbo {

// How many CDeferTermination scopes the thread is in, and whether a
// TerminateThread came meanwhile.
extern thread_local int t_nLayerLocks;
extern thread_local volatile int t_bTerminatePending;
// Ends the calling thread when TerminateThread asked for it (thread.cpp).
void EndPendingTermination();

// Holds TerminateThread back for the scope: code of the layer that must not
// be left half done (it owns a descriptor, or changes a list) and does not
// block for long.
class CDeferTermination
{
public:
    CDeferTermination()
    {
        ++t_nLayerLocks;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~CDeferTermination()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (--t_nLayerLocks == 0 && t_bTerminatePending)
            EndPendingTermination();
    }
    CDeferTermination(const CDeferTermination&) = delete;
    CDeferTermination& operator=(const CDeferTermination&) = delete;
};

// The lock of the layer. Constant-initialised, so a static one is usable
// before any constructor of the program has run.
class CLayerMutex
{
public:
    enum RECURSIVE { Recursive };
    constexpr CLayerMutex() : m_mutex(PTHREAD_MUTEX_INITIALIZER) {}
    // A lock that its holder may take again.
    constexpr explicit CLayerMutex(RECURSIVE) : m_mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
    CLayerMutex(const CLayerMutex&) = delete;
    CLayerMutex& operator=(const CLayerMutex&) = delete;

private:
    friend class CLayerLock;
    friend class CLayerCondition;
    pthread_mutex_t m_mutex;
};

class CLayerCondition;

// Holds a CLayerMutex for the scope, with termination held back from
// before the lock is taken until after it is given back.
class CLayerLock
{
public:
    explicit CLayerLock(CLayerMutex& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex.m_mutex); }
    ~CLayerLock() { pthread_mutex_unlock(&m_mutex.m_mutex); }
    CLayerLock(const CLayerLock&) = delete;
    CLayerLock& operator=(const CLayerLock&) = delete;

private:
    friend class CLayerCondition;
    CDeferTermination m_defer;  // constructed before the lock, ended after it
    CLayerMutex& m_mutex;
};

// Waits of the layer for a state that another thread sets under the same
// lock. Never destroyed: a static one may still have a waiter at exit. Termination stays held back while the thread waits (the wait gives
// the mutex back, not the deferral): a thread ended inside a condition
// variable's wait would leave the variable broken for its other waiters.
class CLayerCondition
{
public:
    constexpr CLayerCondition() : m_cond(PTHREAD_COND_INITIALIZER) {}
    CLayerCondition(const CLayerCondition&) = delete;
    CLayerCondition& operator=(const CLayerCondition&) = delete;

    // Until pred() holds; the lock must be the only hold of its mutex.
    template <class PRED>
    void Wait(CLayerLock& lock, PRED pred)
    {
        while (!pred())
            pthread_cond_wait(&m_cond, &lock.m_mutex.m_mutex);
    }
    void NotifyAll() { pthread_cond_broadcast(&m_cond); }

private:
    pthread_cond_t m_cond;
};

}  // namespace nimbo

#endif
