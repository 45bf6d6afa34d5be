// test.cpp: NimboTest's demonstration script, the script named "test".
//
// A hero fights a slime that always grows back: every 400 ms a blow lands
// (TakeDamage) or misses (TakeDamage(0)), and the counter over the game
// scene shows the slime's health (SetCounter). The script runs until the
// host asks it to stop, and looks at ABORTED every 20 ms while it waits,
// so that Stop returns at once.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

// Waits nMsecs in short steps; true as soon as the host asked us to stop.
static bool Pause(DWORD nMsecs)
{
    DWORD dwStart = GetTickCount();
    while (GetTickCount() - dwStart < nMsecs) {
        if (ABORTED)
            return true;
        Sleep(20);
    }
    return ABORTED;
}

DECLARE_MESSAGE_FUNC(Fight)
{
    // The host may name the hero; NimboTest gives an empty name.
    const char* pszHero = ReturnEmptyText((int)wParam, (int)lParam);
    if (pszHero[0] == '\0')
        pszHero = "The hero";

    char szLine[128];
    sprintf(szLine, "%s meets a slime. Fight!\n", pszHero);
    PrintText(szLine);

    int nHealth = 100;
    unsigned int nSeed = GetTickCount();
    for (int nRound = 1; !ABORTED; ++nRound) {
        nSeed = nSeed * 1103515245u + 12345u;
        int nRoll = (int)((nSeed >> 16) % 6); // 0 is a miss
        // The host's bonus for this round: NimboTest grants none.
        int nDamage = nRoll == 0 ? 0 : nRoll * 4 + ReturnZero(nRound);
        TakeDamage(nDamage);
        nHealth -= nDamage;
        if (nHealth <= 0) {
            PrintText("The slime splits... and grows back!\n");
            nHealth = 100;
        }
        SetCounter(nHealth);
        if (Pause(400))
            break;
    }

    sprintf(szLine, "%s rests. Script stopped.\n", pszHero);
    PrintText(szLine);
    return 0;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE(NM_RUN, Fight)
END_MESSAGE_MAP
