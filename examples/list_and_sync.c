/* A C host of libQVManifestSynchronizer: lists the components of a download manifest and, when a
   component is named, reports what its local copy needs and brings it up to date from delta files
   already downloaded beside it.

     list_and_sync <configuration file> <manifest file> [component]

   Exits 0 when the component ends current with a valid signature (or none is named), and 1 with
   a one-line error otherwise. */
#include <qvmanifestsync/qvmanifestsync.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* UTF-8 to a new UTF-16 string. */
static char16_t* ToUtf16(const char* s)
{
    size_t n = strlen(s), o = 0;
    /* One unit per input byte is enough: sequences of one to three bytes become one unit and a
       four-byte sequence becomes two. The extra unit holds the terminator. The caller frees the
       result. */
    char16_t* out = (char16_t*)malloc((n + 1) * sizeof(char16_t));
    if (!out)
        return NULL;
    for (size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)s[i++];
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        /* The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two
           or three continuation bytes. E2 82 AC starts with 2, then gives 0x82 and finally 0x20AC. */
        uint32_t cp = extra ? (uint32_t)(c & (0x3F >> extra)) : c;
        /* The test of i against n ends a sequence that the string cuts short, so the loop does not
           read past the end. */
        for (int k = 0; k < extra && i < n; ++k)
            cp = (cp << 6) | ((unsigned char)s[i++] & 0x3F);
        /* Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
           gives 0xD83D and 0xDE00. */
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[o++] = (char16_t)(0xD800 + (cp >> 10));
            out[o++] = (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = (char16_t)cp;
        }
    }
    out[o] = 0;
    return out;
}

/* Prints a UTF-16 string as UTF-8. */
static void Print16(const char16_t* s)
{
    for (; *s; ++s) {
        uint32_t cp = *s;
        /* s[1] can be read because *s is not zero, so the next unit is at worst the terminator.
           The extra increment below consumes the second half of the pair. */
        if (cp >= 0xD800 && cp < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (cp < 0x80) {
            putchar((int)cp);
        } else if (cp < 0x800) {
            putchar((int)(0xC0 | (cp >> 6)));
            putchar((int)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            putchar((int)(0xE0 | (cp >> 12)));
            putchar((int)(0x80 | ((cp >> 6) & 0x3F)));
            putchar((int)(0x80 | (cp & 0x3F)));
        } else {
            putchar((int)(0xF0 | (cp >> 18)));
            putchar((int)(0x80 | ((cp >> 12) & 0x3F)));
            putchar((int)(0x80 | ((cp >> 6) & 0x3F)));
            putchar((int)(0x80 | (cp & 0x3F)));
        }
    }
}

/* Always returns 1, so that a caller can report an error and give the exit code in one statement. */
static int Fail(const char* what, QVHRESULT hr)
{
    fprintf(stderr, "list_and_sync: %s failed with 0x%08X (see the trace log)\n", what, (unsigned)hr);
    return 1;
}

/* Returns the process exit code. The synchronizer must already be initialized, and it stays the
   caller's to release. */
static int Run(IManifestSynchronizer93* sync, const char* component)
{
    ManifestComponentDescBlock* components = NULL;
    QVHRESULT hr = sync->vtbl->GetManifestComponentDescriptors(sync, &components);
    if (hr != QVMS_S_OK)
        return Fail("listing the components", hr);
    printf("%llu component(s):\n", (unsigned long long)components->Count);
    for (uint64_t i = 0; i < components->Count; ++i) {
        printf("  ");
        Print16(components->Items[i].Identifier);
        printf("  ");
        Print16(components->Items[i].Name);
        printf("\n");
    }
    /* The identifiers and names belong to this block, so they are printed before it is freed. */
    QVLocalFree(components);
    if (!component)
        return 0;

    char16_t* id = ToUtf16(component);
    if (!id)
        return Fail("converting the component name", QVMS_E_OUTOFMEMORY);
    LocalFileSyncInfoBlock* info = NULL;
    hr = sync->vtbl->GetLocalFileSyncInfo(sync, id, NULL, &info);
    if (hr != QVMS_S_OK) {
        free(id);
        return Fail("reading the sync information", hr);
    }
    /* Copied out because the block is freed before the result is used. */
    int current = info->IsCurrent != 0;
    printf("%s: %s; whole file %llu bytes from ", component, current ? "current" : "not current",
           (unsigned long long)info->WholeFileDownloadSize);
    Print16(info->DownloadUri);
    printf("\n");
    for (uint64_t i = 0; i < info->DiffFileCount; ++i) {
        printf("  delta %llu bytes: ", (unsigned long long)info->DiffFiles[i].Size);
        Print16(info->DiffFiles[i].Uri);
        printf("\n");
    }
    uint64_t deltas = info->DiffFileCount;
    QVLocalFree(info);

    /* A stale component without deltas skips the synchronization but still gets its signature
       check, and ends with exit code 1. */
    if (!current && deltas > 0) {
        hr = sync->vtbl->SyncLocalFileFromVersionDiffFiles(sync, id, NULL);
        if (hr != QVMS_S_OK) {
            free(id);
            return Fail("applying the delta files", hr);
        }
        info = NULL;
        /* The state is read again, so the exit code rests on the file as it is now and not on the
           call having succeeded. */
        hr = sync->vtbl->GetLocalFileSyncInfo(sync, id, NULL, &info);
        if (hr != QVMS_S_OK) {
            free(id);
            return Fail("reading the sync information again", hr);
        }
        current = info->IsCurrent != 0;
        QVLocalFree(info);
        printf("%s: %s\n", component, current ? "now current" : "still not current");
    }
    uint16_t valid = 0;
    hr = sync->vtbl->IsLocalFileSignatureValid(sync, id, NULL, &valid);
    /* Last use of id; freeing it before the result is tested covers both outcomes. */
    free(id);
    if (hr != QVMS_S_OK)
        return Fail("checking the signature", hr);
    printf("%s: signature %s\n", component, valid ? "valid" : "not valid");
    return current && valid ? 0 : 1;
}

int main(int argc, char** argv)
{
    /* The argument count is tested first, so argv[1] is compared only when it exists. A lone
       --help also enters here, through the count. */
    if (argc < 3 || argc > 4 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc >= 2 && strcmp(argv[1], "--help") == 0 ? stdout : stderr,
                "usage: %s <configuration file> <manifest file> [component]\n", argv[0]);
        return argc >= 2 && strcmp(argv[1], "--help") == 0 ? 0 : 1;
    }
    void* face = NULL;
    QVHRESULT hr = CreateManifestSynchronizer(&IID_IManifestSynchronizer93, &face);
    if (hr != QVMS_S_OK)
        return Fail("creating the synchronizer", hr);
    IManifestSynchronizer93* sync = (IManifestSynchronizer93*)face;
    char16_t* config = ToUtf16(argv[1]);
    char16_t* manifest = ToUtf16(argv[2]);
    int rc;
    /* If either conversion failed, initialization is skipped and the failure is reported as out of
       memory. */
    hr = config && manifest ? sync->vtbl->InitializeFromConfigFile(sync, config, manifest) : QVMS_E_OUTOFMEMORY;
    /* The exit code is kept in rc instead of being returned at once, so that success and failure
       both pass through the cleanup below. free accepts the null left by a failed conversion. */
    rc = hr == QVMS_S_OK ? Run(sync, argc == 4 ? argv[3] : NULL) : Fail("initializing", hr);
    free(config);
    free(manifest);
    sync->vtbl->Release(sync);
    return rc;
}
