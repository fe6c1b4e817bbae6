/* Links the installed library at build time and calls it through its header. */
#include <stdio.h>
#include <string.h>

#include <VarnelEncrypt.h>

int main(void)
{
    char version[VARNEL_VERSION_TEXT_SIZE] = "";
    char text[256];
    const char line[8] = {0};
    if (!get_version(version) || strcmp(version, "1.0.0.5") != 0) {
        fprintf(stderr, "get_version gave \"%s\"\n", version);
        return 1;
    }
    /* An empty key is refused before anything is decrypted. */
    if (decode_line(8, line, text, "") != -1) {
        fprintf(stderr, "decode_line accepted an empty key\n");
        return 1;
    }
    printf("consumer linked VarnelEncrypt %s\n", version);
    return 0;
}
