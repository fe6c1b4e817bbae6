/* The release's version: varnelcrypt's own (--version and its version resource) and the
   release packages'. The library has its own (src/api/library_version.h), which hosts check.
   Plain macros only, since the resource compiler reads this file too. */
#ifndef VARNEL_RELEASE_VERSION_H
#define VARNEL_RELEASE_VERSION_H

#define VARNEL_RELEASE_VERSION 1, 1, 0

/* "1.1.0" from 1, 1, 0. */
#define VARNEL_RELEASE_DOTTED_(major, minor, patch) #major "." #minor "." #patch
#define VARNEL_RELEASE_DOTTED(version) VARNEL_RELEASE_DOTTED_(version)

#endif /* VARNEL_RELEASE_VERSION_H */
