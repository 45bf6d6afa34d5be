// hello: hits the host's player until it has no health left.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static int OnRun(WPARAM wParam, LPARAM /*lParam*/)
{
	const int damage = (int)wParam;
	char text[64];
	while (Health() > 0 && !ABORTED)
	{
		TakeDamage(damage);
		snprintf(text, sizeof text, "hit for %d, health now %d", damage, Health());
		Print(text);
	}
	Print("the player is down");
	Finished();
	return 0;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_RUN, OnRun)
END_MESSAGE_MAP
