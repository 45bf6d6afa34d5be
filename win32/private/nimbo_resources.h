// nimbo_resources.h: the layout of an executable's resource table, as the
// build writes it (cmake/NimboResources.cmake). A program without resources
// has no table; the layer then finds nothing.
#ifndef NIMBO_WIN32_RESOURCES_H
#define NIMBO_WIN32_RESOURCES_H

struct NIMBO_RESOURCE
{
    unsigned short wType;        // numeric type, e.g. 69 for the Perl scripts
    unsigned short wId;          // numeric id
    const unsigned char* pBegin; // the file's bytes ...
    const unsigned char* pEnd;   // ... up to here (a NUL byte follows)
};

// Ends with an entry whose pBegin is null. Declared weak by the layer.
extern "C" const NIMBO_RESOURCE g_nimboResources[];

#endif
