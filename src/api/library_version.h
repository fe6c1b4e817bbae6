/* The library's version: the one definition that the version resource (VarnelEncrypt.rc) and
   get_version read. Plain macros only, since the resource compiler reads this file too. */
#ifndef VARNEL_LIBRARY_VERSION_H
#define VARNEL_LIBRARY_VERSION_H

/* The fixed file version: what get_version reports. */
#define VARNEL_FILE_VERSION 1, 0, 0, 5
/* The string table's file version: one ahead of the fixed one, as in the builds hosts already
   know. Hosts read one or the other, so the two stay apart. */
#define VARNEL_FILE_VERSION_LABEL 1, 0, 0, 6
#define VARNEL_PRODUCT_VERSION 1, 0, 0, 1

/* The file name get_version looks up; also the resource's original file name. */
#define VARNEL_DLL_NAME "VarnelEncrypt"
#define VARNEL_DLL_FILE_NAME VARNEL_DLL_NAME ".dll"

/* "1.0.0.5" from 1, 0, 0, 5. */
#define VARNEL_DOTTED_(a, b, c, d) #a "." #b "." #c "." #d
#define VARNEL_DOTTED(version) VARNEL_DOTTED_(version)

#endif /* VARNEL_LIBRARY_VERSION_H */
