/* Tests of the library's C face, written as a C host writes against qvmanifestsync.h: the object
   through its function tables, the flat functions, the result blocks byte by byte, and the trace
   log that the first Initialize of the process sets up. Argument: the folder that the fixture
   program wrote. */
#include <qvmanifestsync/qvmanifestsync.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- harness ---- */
static int g_checksFailed;

/* The comparison with 0 happens here, so a pointer can be a condition without being narrowed to
   int on its way into Check. The text and the place of the call have to come from a macro, as a
   function would report its own. A failed check does not leave the test, so code that goes on to
   dereference a checked pointer needs an if of its own. */
#define CHECK(condition) Check((condition) != 0, #condition, __FILE__, __LINE__)
/* Both sides are cast to uint32_t so that the signed QVHRESULT of the object's methods, the
   unsigned status of the flat functions and enum values are all compared by the same 32 bits. The
   expected value comes first: only the text of the second argument is printed, so swapped
   arguments give a misleading message. */
#define CHECK_HR(expected, actual) CheckStatus((uint32_t)(expected), (uint32_t)(actual), #actual, __FILE__, __LINE__)

/* Counts and prints a failure, then returns to the test. The counter is never reset: main compares
   its value before and after each test to decide whether that test passed. */
static void Check(int ok, const char* text, const char* file, int line)
{
    if (!ok) {
        ++g_checksFailed;
        printf("  %s:%d: check failed: %s\n", file, line, text);
    }
}

/* Prints both values in hexadecimal, so a failure status can be recognized as it is usually
   written; the plain status 87 shows up as 0x00000057. */
static void CheckStatus(uint32_t expected, uint32_t actual, const char* text, const char* file, int line)
{
    if (expected != actual) {
        ++g_checksFailed;
        printf("  %s:%d: %s gave 0x%08X, expected 0x%08X\n", file, line, text, (unsigned)actual, (unsigned)expected);
    }
}

/* ---- text ---- */
static const char* g_root;

/* UTF-8 to a new NUL-terminated UTF-16 string (freed by the caller). */
static char16_t* Wide(const char* s)
{
    size_t n = strlen(s);
    /* One unit for each input byte is enough: sequences of one to three bytes give one unit, and a
       sequence of four bytes gives at most two. The extra unit holds the terminator. */
    char16_t* out = (char16_t*)malloc((n + 1) * sizeof(char16_t));
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp = c;
        /* The lead byte tells how many continuation bytes follow, and the mask below keeps its
           payload bits. For the bytes C3 A9, extra is 1 and the mask is 0x1F, so cp starts as 3;
           the loop then makes (3 << 6) | 0x29 = 0xE9. */
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra)
            cp = c & (0x3F >> extra);
        ++i;
        /* The test of i against n ends a sequence that is cut off at the end of the text, so the
           loop does not consume the terminator or read beyond it. */
        for (int k = 0; k < extra && i < n; ++k, ++i)
            cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
        /* Code points above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600: its
           upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200, give 0xDE00. */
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

/* ASCII-only narrowing, for comparisons with test texts. */
static void Narrow(const char16_t* s, char* out, size_t size)
{
    /* The bound i + 1 < size keeps the last byte for the terminator, so size must be at least 1.
       Longer text is cut without notice, and a unit outside ASCII becomes '?', so a buffer has to
       be larger than the text that it is compared with. */
    size_t i = 0;
    for (; s[i] && i + 1 < size; ++i)
        out[i] = s[i] < 0x80 ? (char)s[i] : '?';
    out[i] = 0;
}

/* Counts UTF-16 units without the terminator. strlen cannot do this, as an ASCII character in
   UTF-16 has a zero byte. The layout tests turn the result into bytes as 2 * (Length16(s) + 1),
   terminator included. */
static size_t Length16(const char16_t* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

static int Equals16(const char16_t* s, const char* ascii)
{
    /* If s ends first, its terminator differs from the next character of ascii and the loop
       returns, so nothing after the end of s is read. The final test rejects a longer s: "app.qvc"
       does not equal "app". */
    size_t i = 0;
    for (; ascii[i]; ++i)
        if (s[i] != (char16_t)(unsigned char)ascii[i])
            return 0;
    return s[i] == 0;
}

/* root + "/" + name, narrow and wide. */
static char g_pathBuffer[4096];
/* The result points into the one static buffer and lasts until the next call. LogSize and CountLog
   call Path themselves, so a path that is to be searched for in the log must first be copied, as
   the tests do by formatting it into a buffer of their own. */
static const char* Path(const char* name)
{
    snprintf(g_pathBuffer, sizeof g_pathBuffer, "%s/%s", g_root, name);
    return g_pathBuffer;
}
/* Returns a heap copy, which later calls of Path do not touch, so several wide paths can be held
   at once. The caller frees each of them. */
static char16_t* WPath(const char* name) { return Wide(Path(name)); }

/* ---- files ---- */
static unsigned char* ReadAll(const char* path, long* size)
{
    /* A file that cannot be opened gives NULL and a size of -1, which callers can tell from an
       empty file: that gives a non-null block and a size of 0. */
    FILE* f = fopen(path, "rb");
    if (!f) {
        *size = -1;
        return NULL;
    }
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* The additional byte takes the terminator written below, which lets CountLog walk the
       contents with string functions. It is not part of the size reported to the caller. */
    unsigned char* bytes = (unsigned char*)malloc((size_t)*size + 1);
    size_t got = fread(bytes, 1, (size_t)*size, f);
    fclose(f);
    bytes[got] = 0;
    *size = (long)got;
    return bytes;
}

static int SameFile(const char* a, const char* b)
{
    long na, nb;
    unsigned char* x = ReadAll(a, &na);
    unsigned char* y = ReadAll(b, &nb);
    /* The pointers are tested first, so a file that cannot be read makes the result 0, and the
       sizes before memcmp, so that it stays inside both blocks. */
    int same = x && y && na == nb && memcmp(x, y, (size_t)na) == 0;
    free(x);
    free(y);
    return same;
}

/* ---- the trace log: tab-separated time, pid, thread, source, type, function, file:line, message ---- */
static long LogSize(void)
{
    /* The size serves as a mark: a test takes it just before a call and hands it to CountLog,
       which then looks only at what was appended since. This needs the library to have its lines
       in the file by the time a call returns. A log that does not exist yet counts as size 0. */
    long size;
    free(ReadAll(Path("sync.log"), &size));
    return size < 0 ? 0 : size;
}

/* Lines after offset whose type and function are as given (function NULL: any) and whose
   message equals text (prefix != 0: starts with text). */
static int CountLog(long offset, const char* type, const char* function, const char* text, int prefix)
{
    /* Works on a private copy of the whole log, because the parsing below overwrites line ends and
       tabs with NULs. A missing log simply gives a count of 0. */
    long size;
    unsigned char* all = ReadAll(Path("sync.log"), &size);
    if (!all)
        return 0;
    int count = 0;
    /* An offset beyond the end is clamped to the terminator, so the loop ends at once with a count
       of 0. The offset should be the start of a line, which LogSize gives as long as the log ends
       with a complete line. */
    char* line = (char*)all + (offset < size ? offset : size);
    while (*line) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* field[8] = {0};
        int n = 0;
        char* p = line;
        /* Splits at the first seven tabs only. The eighth field is the rest of the line, so a
           message that contains tabs stays in one piece. A line with fewer than eight fields
           leaves n below 8 and is not counted. */
        while (n < 8) {
            field[n++] = p;
            if (n == 8)
                break;
            char* tab = strchr(p, '\t');
            if (!tab)
                break;
            *tab = 0;
            p = tab + 1;
        }
        /* Field 3 is the source, 4 the type, 5 the function and 7 the message. With prefix set and
           an empty text, strncmp compares zero characters and every message matches; the tests use
           this to count all lines of type Error after a mark. */
        if (n == 8 && strcmp(field[3], "QVN.ManifestSync") == 0 && strcmp(field[4], type) == 0 &&
            (!function || strcmp(field[5], function) == 0) &&
            (prefix ? strncmp(field[7], text, strlen(text)) == 0 : strcmp(field[7], text) == 0))
            ++count;
        /* Without a newline this was the last piece of the file. It has been examined like the
           others, and there is no next line to move to. */
        if (!end)
            break;
        line = end + 1;
    }
    free(all);
    return count;
}

/* ---- the object ---- */
#define ENTRY "`anonymous-namespace'::CManifestSynchronizerImpl::"
/* An identifier that no face of the object answers to, for the paths that must end in
   QVMS_E_NOINTERFACE. */
static const QVGUID kOtherIid = {0x12345678u, 0x1234u, 0x5678u, {1, 2, 3, 4, 5, 6, 7, 8}};
/* Put into output pointers before a call and never dereferenced. Afterwards the sentinel means
   that the callee left the output alone and NULL that it cleared it, two outcomes that the tests
   tell apart. */
static void* const kSentinel = (void*)(uintptr_t)0x5EA7;

/* The caller owns the one reference that creation gives and must release it. A failed creation is
   counted as a failed check and returns NULL, because p starts as NULL. */
static IManifestSynchronizer93* Create93(void)
{
    void* p = NULL;
    CHECK_HR(QVMS_S_OK, CreateManifestSynchronizer(&IID_IManifestSynchronizer93, &p));
    return (IManifestSynchronizer93*)p;
}

/* An object initialized from the fixture's configuration file (or null). */
static IManifestSynchronizer93* Initialized(void)
{
    /* The NULL result covers a failed creation only. If InitializeFromConfigFile fails, the
       failure is counted and the object is still returned, so the caller's tests go on with an
       object that is not initialized. Both path strings are freed before the object is used, so it
       must not need them after the call. */
    IManifestSynchronizer93* o = Create93();
    if (!o)
        return NULL;
    char16_t* config = WPath("config.xml");
    char16_t* manifest = WPath("manifest.xml");
    QVHRESULT hr = o->vtbl->InitializeFromConfigFile(o, config, manifest);
    CHECK_HR(QVMS_S_OK, hr);
    free(config);
    free(manifest);
    return o;
}

/* ---- tests ---- */

static void FirstInitializeSetsUpTheTraceLog(void)
{
    /* Counting from offset 0 demands exactly one set-up line in the whole log. That holds only
       while no earlier code in the process has initialized an object and the folder has no log
       from before. */
    IManifestSynchronizer93* o = Initialized();
    CHECK(o != NULL);
    CHECK(CountLog(0, "Information", NULL, "QVManifestSynchronizer trace logging initialized. TraceVerbosity=='All'.", 0) == 1);
    char expected[8192];
    /* The path is copied into expected here, before CountLog reuses the buffer of Path for the
       name of the log file. */
    snprintf(expected, sizeof expected, "QVManifestSynchronizer instantiated with access to manifest file '%s'.",
             Path("manifest.xml"));
    CHECK(CountLog(0, "Information", "manifestSynchronization::CQVManifestSynchronizer::impl::impl", expected, 0) == 1);
    if (o)
        CHECK(o->vtbl->Release(o) == 0);

    /* A second set-up keeps the first: its warning, and nothing else changes. */
    long at = LogSize();
    /* The first object has been released by now, so the warning shows that the trace set-up
       belongs to the process and outlives the object that caused it. */
    o = Initialized();
    CHECK(CountLog(at, "Warning", NULL, "Tracing configuration already initialized. Keeping existing settings.", 0) == 1);
    if (o)
        o->vtbl->Release(o);
}

static void CreateAndQueryInterfaceGiveFacesOfOneObject(void)
{
    struct {
        const QVGUID* iid;
        int face; /* 92, 93, or 0 for none */
    } cases[] = {{&IID_QVIUnknown, 93}, {&IID_IManifestSynchronizer93, 93}, {&IID_IManifestSynchronizer92, 92},
                 {&kOtherIid, 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Starting from the sentinel makes a failed creation that stores NULL different from one
           that stores nothing; the unknown identifier below must store NULL. */
        void* p = kSentinel;
        QVHRESULT hr = CreateManifestSynchronizer(cases[i].iid, &p);
        if (!cases[i].face) {
            CHECK_HR(QVMS_E_NOINTERFACE, hr);
            CHECK(p == NULL);
            continue;
        }
        CHECK_HR(QVMS_S_OK, hr);
        CHECK(p != NULL && p != kSentinel);
        if (!p || p == kSentinel)
            continue;
        IManifestSynchronizer92* o92;
        IManifestSynchronizer93* o93;
        void* other = kSentinel;
        /* Whichever face creation returned, the other one is asked for through QueryInterface, so
           the checks that follow are the same for every row. IID_QVIUnknown is in the 93 group
           because it has to yield that face. */
        if (cases[i].face == 93) {
            o93 = (IManifestSynchronizer93*)p;
            CHECK_HR(QVMS_S_OK, o93->vtbl->QueryInterface(o93, &IID_IManifestSynchronizer92, &other));
            o92 = (IManifestSynchronizer92*)other;
        } else {
            o92 = (IManifestSynchronizer92*)p;
            CHECK_HR(QVMS_S_OK, o92->vtbl->QueryInterface(o92, &IID_IManifestSynchronizer93, &other));
            o93 = (IManifestSynchronizer93*)other;
        }
        /* The 92 face is the object's first base, the 93 face the second, 8 bytes on. */
        CHECK((char*)o93 == (char*)o92 + 8);
        /* One count: 1 from creation, 1 from QueryInterface. */
        CHECK(o92->vtbl->AddRef(o92) == 3);
        /* The count goes on from the 3 that the other face just returned, which shows that both
           faces share one counter. */
        CHECK(o93->vtbl->AddRef(o93) == 4);
        void* unknown = kSentinel;
        /* The unknown identity must be the same pointer whichever face is asked, so the 92 face
           has to return the 93 address here and not its own. The successful query also takes a
           reference, which makes five. */
        CHECK_HR(QVMS_S_OK, o92->vtbl->QueryInterface(o92, &IID_QVIUnknown, &unknown));
        CHECK(unknown == (void*)o93);
        void* none = kSentinel;
        CHECK_HR(QVMS_E_NOINTERFACE, o92->vtbl->QueryInterface(o92, &kOtherIid, &none));
        CHECK(none == NULL);
        /* The five references are given back through alternating faces: 4, 3, 2, 1, 0. The failed
           query above must not have added one, or every number here would be one too high. After
           the last call neither pointer may be used. */
        CHECK(o93->vtbl->Release(o93) == 4);
        CHECK(o92->vtbl->Release(o92) == 3);
        CHECK(o93->vtbl->Release(o93) == 2);
        CHECK(o92->vtbl->Release(o92) == 1);
        CHECK(o93->vtbl->Release(o93) == 0);
    }
}

static void CreateAndQueryInterfaceRefuseNullArguments(void)
{
    long at = LogSize();
    CHECK_HR(QVMS_E_INVALIDARG, CreateManifestSynchronizer(&IID_IManifestSynchronizer93, NULL));
    /* With a null identifier CreateManifestSynchronizer leaves the output as it was.
       QueryInterface below differs in two ways: it returns QVMS_E_POINTER, and for a null
       identifier it stores NULL in the output. */
    void* p = kSentinel;
    CHECK_HR(QVMS_E_INVALIDARG, CreateManifestSynchronizer(NULL, &p));
    CHECK(p == kSentinel);
    CHECK(CountLog(at, "Error", "CreateManifestSynchronizer", "Null argument passed to CreateManifestSynchronizer.", 0) == 2);

    IManifestSynchronizer93* o = Create93();
    if (!o)
        return;
    at = LogSize();
    CHECK_HR(QVMS_E_POINTER, o->vtbl->QueryInterface(o, &IID_IManifestSynchronizer92, NULL));
    p = kSentinel;
    CHECK_HR(QVMS_E_POINTER, o->vtbl->QueryInterface(o, NULL, &p));
    CHECK(p == NULL);
    CHECK(CountLog(at, "Error", ENTRY "QueryInterface", "'ppv' is null.", 0) == 1);
    CHECK(CountLog(at, "Error", ENTRY "QueryInterface", "'riid' is null.", 0) == 1);
    CHECK(o->vtbl->Release(o) == 0);
}

static void MethodsRefuseNullArgumentsInOrderAndClearWhatTheySay(void)
{
    void* p = NULL;
    CHECK_HR(QVMS_S_OK, CreateManifestSynchronizer(&IID_IManifestSynchronizer92, &p));
    IManifestSynchronizer92* o92 = (IManifestSynchronizer92*)p;
    void* q = NULL;
    CHECK_HR(QVMS_S_OK, o92->vtbl->QueryInterface(o92, &IID_IManifestSynchronizer93, &q));
    IManifestSynchronizer93* o93 = (IManifestSynchronizer93*)q;
    /* The two records hold the same first settings in a different order: 92 starts with the local
       folder, while 93 starts with the verbosity and ends with the folder. The paths need not
       exist, since the null manifest path is refused before they matter. */
    ManifestSynchronizerConfigParams92 r92 = {u"/x", u"/x.log", 15};
    ManifestSynchronizerConfigParams93 r93 = {15, u"/x.log", 1, 0, u"/x"};
    ManifestComponentDescBlock* descriptors = (ManifestComponentDescBlock*)kSentinel;
    LocalFileSyncInfoBlock* info = (LocalFileSyncInfoBlock*)kSentinel;
    uint16_t result = 0x7777;

    /* Each refused call writes exactly one line: its first refusal's text, from the method. */
    int row = 0;
/* This has to be a macro so that the call is evaluated between taking the mark and reading the
   log. The first count looks for the exact refusal; the second has an empty prefix and no
   function, so it counts every Error line and fails if a second refusal was logged too. */
#define ROW(call, m, t)                                                                                                \
    do {                                                                                                               \
        long at = LogSize();                                                                                           \
        CHECK_HR(QVMS_E_POINTER, (call));                                                                              \
        if (CountLog(at, "Error", ENTRY m, t, 0) != 1 || CountLog(at, "Error", NULL, "", 1) != 1) {                    \
            printf("  refusal %d: not exactly the line \"%s\" from %s\n", row, t, m);                                  \
            CHECK(0);                                                                                                  \
        }                                                                                                              \
        ++row;                                                                                                         \
    } while (0)
    /* Both arguments are null, so the logged name tells which one is tested first. The next row
       supplies the first argument to reach the second test. */
    ROW(o93->vtbl->InitializeFromConfigFile(o93, NULL, NULL), "InitializeFromConfigFile", "'configurationFilePath' is null.");
    ROW(o93->vtbl->InitializeFromConfigFile(o93, u"/c", NULL), "InitializeFromConfigFile", "'manifestFilePath' is null.");
    ROW(o92->vtbl->Initialize(o92, NULL, NULL), "Initialize", "'configParams' is null.");
    ROW(o92->vtbl->Initialize(o92, &r92, NULL), "Initialize", "'manifestFilePath' is null.");
    ROW(o93->vtbl->Initialize(o93, NULL, NULL), "Initialize", "'configParams' is null.");
    ROW(o93->vtbl->Initialize(o93, &r93, NULL), "Initialize", "'manifestFilePath' is null.");
    ROW(o93->vtbl->GetManifestComponentDescriptors(o93, NULL), "GetManifestComponentDescriptors", "'descriptors' is null.");
    /* The output pointer comes last in the parameter list but is tested before the identifier.
       That lets the method clear the output when it then refuses the identifier, as the next row
       shows. */
    ROW(o93->vtbl->GetLocalFileSyncInfo(o93, NULL, NULL, NULL), "GetLocalFileSyncInfo", "'info' is null.");
    CHECK(info == (LocalFileSyncInfoBlock*)kSentinel);
    ROW(o93->vtbl->GetLocalFileSyncInfo(o93, NULL, NULL, &info), "GetLocalFileSyncInfo",
        "'manifestComponentIdentifier' is null.");
    CHECK(info == NULL);
    ROW(o93->vtbl->SyncLocalFileFromVersionDiffFiles(o93, NULL, u"/x"), "SyncLocalFileFromVersionDiffFiles",
        "'manifestComponentIdentifier' is null.");
    ROW(o93->vtbl->IsLocalFileSignatureValid(o93, NULL, NULL, NULL), "IsLocalFileSignatureValid", "'result' is null.");
    /* The flag starts as 0x7777, so the 0 found afterwards must have been written by the refused
       call. */
    ROW(o93->vtbl->IsLocalFileSignatureValid(o93, NULL, NULL, &result), "IsLocalFileSignatureValid",
        "'manifestComponentIdentifier' is null.");
    CHECK(result == 0);
#undef ROW
    CHECK(descriptors == (ManifestComponentDescBlock*)kSentinel);
    /* Creation and QueryInterface each gave one reference. Releasing the 92 face leaves one, so
       the release through the 93 face must return 0. */
    o92->vtbl->Release(o92);
    CHECK(o93->vtbl->Release(o93) == 0);
}

static void EveryMethodBeforeInitializeIsNotInitialized(void)
{
    IManifestSynchronizer93* o = Create93();
    if (!o)
        return;
    long at = LogSize();
    /* The outputs hold sentinels and the required arguments are valid, so the null checks pass and
       the calls reach the missing initialization. Each output must be cleared even though the call
       fails. */
    ManifestComponentDescBlock* descriptors = (ManifestComponentDescBlock*)kSentinel;
    LocalFileSyncInfoBlock* info = (LocalFileSyncInfoBlock*)kSentinel;
    uint16_t result = 0x7777;
    CHECK_HR(QVMS_E_INVALIDOPERATION, o->vtbl->GetManifestComponentDescriptors(o, &descriptors));
    CHECK(descriptors == NULL);
    CHECK_HR(QVMS_E_INVALIDOPERATION, o->vtbl->GetLocalFileSyncInfo(o, u"app", NULL, &info));
    CHECK(info == NULL);
    CHECK_HR(QVMS_E_INVALIDOPERATION, o->vtbl->SyncLocalFileFromVersionDiffFiles(o, u"app", NULL));
    CHECK_HR(QVMS_E_INVALIDOPERATION, o->vtbl->IsLocalFileSignatureValid(o, u"app", NULL, &result));
    CHECK(result == 0);
    /* Unlike a null argument, this error is logged by GuardBoundary, which puts the name of the
       method into the message instead of the function field. The comparison is by prefix, so the
       wording after "invalid operation: " is left open. */
    CHECK(CountLog(at, "Error", "`anonymous-namespace'::GuardBoundary", ENTRY "GetLocalFileSyncInfo invalid operation: ", 1) == 1);
    CHECK(CountLog(at, "Error", "`anonymous-namespace'::GuardBoundary", ENTRY "IsLocalFileSignatureValid invalid operation: ", 1) == 1);
    o->vtbl->Release(o);
}

static void BothRecordLayoutsAreReadAtTheirOffsets(void)
{
    char16_t* local = WPath("local");
    /* The trace set-up of the first test stays in force, so naming another log here does not move
       the lines that later tests look for in sync.log. */
    char16_t* log = WPath("other.log");
    char16_t* manifest = WPath("manifest.xml");
    void* p = NULL;

    /* The 92 record as raw bytes: pointers at 0 and 8, verbosity at 16. */
    unsigned char raw92[24];
    /* The record is assembled byte by byte instead of through the struct, so a struct whose
       declaration has drifted from the binary layout cannot hide the error. The bytes 20 to 23
       that follow the verbosity keep the filler 0xCD. */
    uint32_t verbosity = 31;
    memset(raw92, 0xCD, sizeof raw92);
    memcpy(raw92 + 0, &local, 8);
    memcpy(raw92 + 8, &log, 8);
    memcpy(raw92 + 16, &verbosity, 4);
    CHECK_HR(QVMS_S_OK, CreateManifestSynchronizer(&IID_IManifestSynchronizer92, &p));
    IManifestSynchronizer92* o92 = (IManifestSynchronizer92*)p;
    CHECK_HR(QVMS_S_OK, o92->vtbl->Initialize(o92, (const ManifestSynchronizerConfigParams92*)(void*)raw92, manifest));
    ManifestComponentDescBlock* block = NULL;
    CHECK_HR(QVMS_S_OK, o92->vtbl->GetManifestComponentDescriptors(o92, &block));
    CHECK(block != NULL && block->Count >= 7);
    QVLocalFree(block);
    o92->vtbl->Release(o92);

    /* The 93 record as raw bytes, its two gaps filled with garbage that must not be read. */
    unsigned char raw93[40];
    /* The gaps are the bytes 4 to 7 after the verbosity and 20 to 23 after this count. They bring
       the 8-byte fields that follow to the offsets 8 and 24. */
    uint32_t count = 3;
    uint64_t maxSize = 1u << 20;
    memset(raw93, 0xEE, sizeof raw93);
    memcpy(raw93 + 0, &verbosity, 4);
    memcpy(raw93 + 8, &log, 8);
    memcpy(raw93 + 16, &count, 4);
    memcpy(raw93 + 24, &maxSize, 8);
    memcpy(raw93 + 32, &local, 8);
    IManifestSynchronizer93* o93 = Create93();
    CHECK_HR(QVMS_S_OK, o93->vtbl->Initialize(o93, (const ManifestSynchronizerConfigParams93*)(void*)raw93, manifest));
    LocalFileSyncInfoBlock* info = NULL;
    /* The default path comes from the record's local files folder. */
    CHECK_HR(QVMS_S_OK, o93->vtbl->GetLocalFileSyncInfo(o93, u"pkg", NULL, &info));
    /* "pkg" is current only if the file in the fixture's local folder was found, so this also
       shows that the folder was read at offset 32, the last field of the record. */
    CHECK(info != NULL && info->IsCurrent == 1);
    QVLocalFree(info);

    /* A failed Initialize leaves the object initialized as it was. */
    ManifestSynchronizerConfigParams93 empty = {15, u"", 1, 0, local};
    /* The log path is empty here, and the local folder is null in the next record. Both give
       QVMS_E_INVALIDARG and not QVMS_E_POINTER: that status is for a null argument of the method
       itself, not for a bad field inside the record. */
    CHECK_HR(QVMS_E_INVALIDARG, o93->vtbl->Initialize(o93, &empty, manifest));
    ManifestSynchronizerConfigParams93 nullLocal = {15, log, 1, 0, NULL};
    CHECK_HR(QVMS_E_INVALIDARG, o93->vtbl->Initialize(o93, &nullLocal, manifest));
    CHECK_HR(QVMS_E_INVALIDARG, o93->vtbl->Initialize(o93, &empty, u"/no/such/manifest.xml"));
    char16_t* notXml = WPath("notxml.xml");
    /* A manifest that is not XML has no root element for the manifest reader. */
    CHECK_HR(QVMS_E_INVALIDOPERATION,
             o93->vtbl->Initialize(o93, (const ManifestSynchronizerConfigParams93*)(void*)raw93, notXml));
    free(notXml);
    info = NULL;
    /* After four failed calls the object must still answer with the settings of the successful
       one, so Initialize may replace its state only once everything has succeeded. */
    CHECK_HR(QVMS_S_OK, o93->vtbl->GetLocalFileSyncInfo(o93, u"pkg", NULL, &info));
    CHECK(info != NULL);
    QVLocalFree(info);
    o93->vtbl->Release(o93);
    free(local);
    free(log);
    free(manifest);
}

static void ConfigurationFilesThatAreNotConfigurations(void)
{
    struct {
        const char* file;
        uint32_t status;
    } cases[] = {{"no-such.config", (uint32_t)QVMS_E_INVALIDARG},
                 {"nosection.config", (uint32_t)QVMS_E_INVALIDOPERATION},
                 {"notxml.config", (uint32_t)QVMS_E_INVALIDOPERATION}, /* the reader's configuration error */
                 {"local", (uint32_t)QVMS_E_INVALIDARG}, /* a folder is no file */
                 {"nolog.config", (uint32_t)QVMS_S_OK}};
    char16_t* manifest = WPath("manifest.xml");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Every row needs a new object. A failed initialization keeps earlier settings, so after a
           successful row a reused object would answer the query below whatever the next file
           holds. */
        IManifestSynchronizer93* o = Create93();
        char16_t* config = WPath(cases[i].file);
        QVHRESULT hr = o->vtbl->InitializeFromConfigFile(o, config, manifest);
        CHECK_HR(cases[i].status, hr);
        ManifestComponentDescBlock* block = (ManifestComponentDescBlock*)kSentinel;
        QVHRESULT after = o->vtbl->GetManifestComponentDescriptors(o, &block);
        /* The second call shows the state that the first one left: a refused configuration leaves
           the object uninitialized. The method must have replaced the sentinel by then, as the
           block is freed on either outcome. */
        CHECK_HR(cases[i].status == (uint32_t)QVMS_S_OK ? QVMS_S_OK : QVMS_E_INVALIDOPERATION, after);
        QVLocalFree(block);
        free(config);
        o->vtbl->Release(o);
    }
    /* An empty configuration path is an argument error of the configuration reader. */
    IManifestSynchronizer93* o = Create93();
    CHECK_HR(QVMS_E_INVALIDARG, o->vtbl->InitializeFromConfigFile(o, u"", manifest));
    o->vtbl->Release(o);
    free(manifest);
}

/* The component block: header, items and strings exactly where the layout puts them. */
static void ComponentBlockLayout(void)
{
    const char* manifests[] = {"manifest.xml", "empty.xml"};
    for (int m = 0; m < 2; ++m) {
        IManifestSynchronizer93* o = Create93();
        char16_t* local = WPath("local");
        char16_t* log = WPath("other.log");
        char16_t* manifest = WPath(manifests[m]);
        /* The positional order is verbosity, log path, file count, maximum size, local folder. The
           first and the last are easy to swap with the 92 record, which begins with the folder. */
        ManifestSynchronizerConfigParams93 r = {15, log, 1, 0, local};
        CHECK_HR(QVMS_S_OK, o->vtbl->Initialize(o, &r, manifest));
        /* The second round asks the same object again after the first block was freed, so each
           call has to hand out a complete block of its own. */
        for (int round = 0; round < 2; ++round) {
            ManifestComponentDescBlock* block = NULL;
            CHECK_HR(QVMS_S_OK, o->vtbl->GetManifestComponentDescriptors(o, &block));
            if (!block)
                continue;
            unsigned char* base = (unsigned char*)block;
            /* The fields are copied out at fixed offsets instead of being read through the struct,
               so the check covers the bytes that another language's host would see: the count at
               0, the pointer to the items at 8, the first item at 16. */
            uint64_t count;
            void* items;
            memcpy(&count, base + 0, 8);
            memcpy(&items, base + 8, 8);
            CHECK(items == base + 16);
            CHECK(m == 1 ? count == 0 : count >= 7);
            /* Strings follow the items, each component's name then its identifier, back to back. */
            unsigned char* next = base + 16 + 16 * count;
            int sawApp = 0;
            for (uint64_t i = 0; i < count; ++i) {
                char16_t* name;
                char16_t* id;
                memcpy(&name, base + 16 + 16 * i, 8);
                memcpy(&id, base + 16 + 16 * i + 8, 8);
                /* With 7 components the items take 112 bytes and the strings start at offset 128.
                   The name "app.qvc" then takes 2 * (7 + 1) = 16 bytes and its identifier "app" 8.
                   A gap, or strings in another order, makes one of these comparisons fail. */
                CHECK((unsigned char*)name == next);
                next += 2 * (Length16(name) + 1);
                CHECK((unsigned char*)id == next);
                next += 2 * (Length16(id) + 1);
                /* Looks for the one known pair wherever it stands, so the order of the components
                   in the block is left open. It also catches a name and an identifier that have
                   been swapped. */
                if (Equals16(id, "app"))
                    sawApp = Equals16(name, "app.qvc");
            }
            CHECK(m == 1 || sawApp);
            QVLocalFree(block);
        }
        o->vtbl->Release(o);
        free(local);
        free(log);
        free(manifest);
    }
}

static void SyncInfoBlocks(void)
{
    IManifestSynchronizer93* o = Initialized();
    if (!o)
        return;
    struct {
        const char16_t* id;
        const char* localPath; /* NULL: the default path */
        uint16_t current;
        uint64_t deltas;
        const char* uri;
        uint64_t wholeSize;
    } cases[] = {
        {u"missing", NULL, 0, 0, "https://cdn.example.com/full/missing.qvc", 4098},
        {u"pkg", NULL, 1, 0, "https://cdn.example.com/full/pkg.qvp", 512},
        {u"app", NULL, 0, 2, "https://cdn.example.com/full/app.qvc", 4096},
        {u"orphan", NULL, 0, 0, "https://cdn.example.com/full/orphan.qvc", 4097},
        {u"broken", NULL, 0, 0, "https://cdn.example.com/full/broken.qvc", 4100},
        {u"app", "local/orphan.qvc", 0, 0, "https://cdn.example.com/full/app.qvc", 4096},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        LocalFileSyncInfoBlock* info = (LocalFileSyncInfoBlock*)kSentinel;
        /* The last row gives "app" the path of another file and expects no deltas, while the
           default path has two. The answer depends on the file at the path, not on the identifier
           alone. The whole-file URI and size stay those of the component. */
        char16_t* path = cases[i].localPath ? WPath(cases[i].localPath) : NULL;
        CHECK_HR(QVMS_S_OK, o->vtbl->GetLocalFileSyncInfo(o, cases[i].id, path, &info));
        free(path);
        if (!info || info == (LocalFileSyncInfoBlock*)kSentinel) {
            CHECK(0);
            continue;
        }
        unsigned char* base = (unsigned char*)info;
        uint16_t current;
        char16_t* uri;
        uint64_t whole, sum, count;
        void* items;
        /* The flag takes two bytes and the next field starts at 8, so the bytes between are
           padding and are not examined. The header is 48 bytes long: with two deltas the strings
           begin at 48 + 32 = 80, with none directly at 48. */
        memcpy(&current, base + 0, 2);
        memcpy(&uri, base + 8, 8);
        memcpy(&whole, base + 16, 8);
        memcpy(&sum, base + 24, 8);
        memcpy(&count, base + 32, 8);
        memcpy(&items, base + 40, 8);
        CHECK(current == cases[i].current);
        CHECK(whole == cases[i].wholeSize);
        CHECK(count == cases[i].deltas);
        CHECK(items == base + 48);
        /* DownloadUri first in the string area, then each delta's URI. */
        CHECK((unsigned char*)uri == base + 48 + 16 * count);
        char text[512];
        Narrow(uri, text, sizeof text);
        CHECK(strcmp(text, cases[i].uri) == 0);
        /* The position after the download URI is taken now, because uri is reused further down for
           the first delta. */
        unsigned char* next = (unsigned char*)uri + 2 * (Length16(uri) + 1);
        uint64_t total = 0;
        for (uint64_t k = 0; k < count; ++k) {
            char16_t* d;
            uint64_t size;
            memcpy(&d, base + 48 + 16 * k, 8);
            memcpy(&size, base + 48 + 16 * k + 8, 8);
            CHECK((unsigned char*)d == next);
            next += 2 * (Length16(d) + 1);
            total += size;
            CHECK(size > 0);
        }
        /* The sum in the header must agree with the sizes of the items. Without deltas both are 0. */
        CHECK(sum == total);
        if (count == 2) {
            char first[256];
            /* The first item has to be the step from 1.1 to 1.2, the start of the chain, so the
               order of the deltas matters to a host. Its query string must come through unchanged. */
            memcpy(&uri, base + 48, 8);
            Narrow(uri, first, sizeof first);
            CHECK(strcmp(first, "https://cdn.example.com/d/app_1.1_1.2.dlt?sig=1") == 0);
        }
        QVLocalFree(info);
    }

    /* Identifiers that are empty or name nothing: invalid argument, nothing handed out. */
    const char16_t* bad[] = {u"", u"nothing", u"APP"};
    /* "APP" is refused although "app" exists, so identifiers are compared with regard to case. */
    for (size_t i = 0; i < 3; ++i) {
        LocalFileSyncInfoBlock* info = (LocalFileSyncInfoBlock*)kSentinel;
        CHECK_HR(QVMS_E_INVALIDARG, o->vtbl->GetLocalFileSyncInfo(o, bad[i], NULL, &info));
        CHECK(info == NULL);
    }
    o->vtbl->Release(o);
}

static void SignatureChecksOfEachFileType(void)
{
    IManifestSynchronizer93* o = Initialized();
    if (!o)
        return;
    struct {
        const char16_t* id;
        const char* path;
        QVHRESULT status;
        uint16_t result;
    } cases[] = {
        {u"app", NULL, QVMS_S_OK, 1},        {u"pkg", NULL, QVMS_S_OK, 1},
        {u"bad", NULL, QVMS_S_OK, 0},        {u"data", NULL, QVMS_S_OK, 0},
        {u"missing", NULL, QVMS_E_INVALIDARG, 0}, {u"app", "local", QVMS_E_INVALIDARG, 0},
        {u"", NULL, QVMS_E_INVALIDARG, 0},   {u"nothing", NULL, QVMS_E_INVALIDARG, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* QVMS_S_OK with 0 means that the check ran and the signature is not valid.
           QVMS_E_INVALIDARG means that there was nothing to check: no such file, a folder, or an
           unknown or empty identifier. The result is 0 in both cases, so a caller has to read the
           status first. */
        uint16_t result = 0x7777;
        char16_t* path = cases[i].path ? WPath(cases[i].path) : NULL;
        CHECK_HR(cases[i].status, o->vtbl->IsLocalFileSignatureValid(o, cases[i].id, path, &result));
        CHECK(result == cases[i].result);
        free(path);
    }
    o->vtbl->Release(o);
}

static void SynchronizesThroughTheObject(void)
{
    IManifestSynchronizer93* o = Initialized();
    if (!o)
        return;
    char16_t* work1 = WPath("work1/app.qvc");
    long at = LogSize();
    /* work1 has both deltas beside the container, which is where this method looks for them, as it
       takes no folder argument. The call changes the file on disk, so the test needs a newly
       written fixture for each run of the program. */
    CHECK_HR(QVMS_S_OK, o->vtbl->SyncLocalFileFromVersionDiffFiles(o, u"app", work1));
    char line[8192];
    snprintf(line, sizeof line, "Local file '%s' [app] is now current with the manifest.", Path("work1/app.qvc"));
    CHECK(CountLog(at, "Information", NULL, line, 0) == 1);
    CHECK(CountLog(at, "Start", NULL,
                   "Entering manifestSynchronization::CQVManifestSynchronizer::impl::SyncLocalFileFromVersionDiffFiles.",
                   0) == 1);
    CHECK(CountLog(at, "Stop", NULL,
                   "Leaving manifestSynchronization::CQVManifestSynchronizer::impl::SyncLocalFileFromVersionDiffFiles.",
                   0) == 1);
    /* The patched file is judged again by the other methods: it must be current, need no more
       deltas and carry a valid signature. That does not rest on the log line alone. */
    LocalFileSyncInfoBlock* info = NULL;
    CHECK_HR(QVMS_S_OK, o->vtbl->GetLocalFileSyncInfo(o, u"app", work1, &info));
    CHECK(info && info->IsCurrent == 1 && info->DiffFileCount == 0);
    QVLocalFree(info);
    uint16_t valid = 0;
    CHECK_HR(QVMS_S_OK, o->vtbl->IsLocalFileSignatureValid(o, u"app", work1, &valid));
    CHECK(valid == 1);
    at = LogSize();
    /* Repeating the call is not an error. A file that is already current gives success and a
       warning, so a host may synchronize without asking for the state first. */
    CHECK_HR(QVMS_S_OK, o->vtbl->SyncLocalFileFromVersionDiffFiles(o, u"app", work1));
    snprintf(line, sizeof line,
             "Local file '%s' [app] is already current with the manifest. Not applying any diff-patches.",
             Path("work1/app.qvc"));
    CHECK(CountLog(at, "Warning", NULL, line, 0) == 1);
    free(work1);

    /* Deltas not beside the local file: a failure, and the file is as it was. */
    char16_t* work2 = WPath("work2/app.qvc");
    QVHRESULT hr = o->vtbl->SyncLocalFileFromVersionDiffFiles(o, u"app", work2);
    /* Only the sign is tested: any failing QVHRESULT is negative, and which one a missing delta
       gives is left open. */
    CHECK(hr < 0);
    CHECK(SameFile(Path("work2/app.qvc"), Path("local/app.qvc")));
    free(work2);
    /* No deltas listed. */
    CHECK_HR(QVMS_E_INVALIDOPERATION, o->vtbl->SyncLocalFileFromVersionDiffFiles(o, u"data", NULL));
    o->vtbl->Release(o);
}

/* ---- the flat functions ---- */

static void FlatFunctionsRefuseInOrderAndWriteNothing(void)
{
    char16_t* manifest = WPath("manifest.xml");
    char16_t* target = WPath("local/app.qvc");
    UriBlockEntry* data = (UriBlockEntry*)kSentinel;
    uint64_t count = 99;
    /* The values 99 and 77 play the part of the sentinel for the outputs that are not pointers. */
    DeltaResult result = 77;
    struct {
        const char16_t *key, *manifest, *target;
        UriBlockEntry** data;
        uint64_t* count;
        DeltaResult* result;
        const char* text;
    } rows[] = {
        {NULL, NULL, NULL, NULL, NULL, NULL, "'coreFileKey' is null."},
        {u"", NULL, NULL, NULL, NULL, NULL, "'coreFileKey' is empty."},
        {u"app", NULL, NULL, NULL, NULL, NULL, "'protectManifestPath' is null."},
        {u"app", u"", NULL, NULL, NULL, NULL, "'protectManifestPath' is empty."},
        {u"app", manifest, NULL, NULL, NULL, NULL, "'targetFilePath' is null."},
        {u"app", manifest, u"", NULL, NULL, NULL, "'targetFilePath' is empty."},
        {u"app", manifest, target, &data, &count, NULL, "'deltaResult' is null."},
        {u"app", manifest, target, NULL, &count, &result, "'data' is null."},
        {u"app", manifest, target, &data, NULL, &result, "'dataCount' is null."},
    };
    /* The first six rows leave all later arguments null, so the logged text proves the order of
       the checks. The last three lack one argument each and show only that it is refused. */
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        long at = LogSize();
        /* A null or empty argument gives the flat functions' plain status 87, not an HRESULT.
           Errors found later, such as an unknown key, come back as QVMS_E_INVALIDARG, so a caller
           can tell the two apart. */
        CHECK_HR(87, QVSelectedDeltaDownloadUris(rows[i].key, rows[i].manifest, rows[i].target, rows[i].data,
                                                 rows[i].count, rows[i].result));
        if (CountLog(at, "Error", "QVSelectedDeltaDownloadUris", rows[i].text, 0) != 1 ||
            CountLog(at, "Error", NULL, "", 1) != 1) {
            printf("  QVSelectedDeltaDownloadUris refusal %zu: no line \"%s\"\n", i, rows[i].text);
            CHECK(0);
        }
        /* The sync function has the same checks up to deltaResult. */
        if (i <= 6) {
            /* A new mark is needed: the first function has just logged the same text, and its line
               would be counted again. */
            at = LogSize();
            CHECK_HR(87, QVDeltaFileSyncToLatestVersion(rows[i].key, rows[i].manifest, rows[i].target, NULL,
                                                        rows[i].result));
            CHECK(CountLog(at, "Error", "QVDeltaFileSyncToLatestVersion", rows[i].text, 0) == 1);
            CHECK(CountLog(at, "Error", NULL, "", 1) == 1);
        }
    }
    /* One check after the loop is enough, because all rows share these variables and nothing
       resets them in between: a write by any row would still show. */
    CHECK(data == (UriBlockEntry*)kSentinel && count == 99 && result == 77);
    free(manifest);
    free(target);
}

static void SelectedDeltaDownloadUris(void)
{
    char16_t* manifest = WPath("manifest.xml");
    struct {
        const char16_t* key;
        const char* target;
        uint32_t status;
        DeltaResult result;
        uint64_t count;
        const char* first; /* first URI, NULL for none */
    } cases[] = {
        {u"app", "local/app.qvc", 0, DeltaResult_Delta, 2, "https://cdn.example.com/d/app_1.1_1.2.dlt?sig=1"},
        {u"orphan", "local/orphan.qvc", 0, DeltaResult_WholeFile, 1, "https://cdn.example.com/full/orphan.qvc"},
        {u"pkg", "local/pkg.qvp", 0, DeltaResult_Current, 0, NULL},
        /* A missing target, a stale one whose entry lists no delta, a key that names nothing. */
        {u"missing", "local/missing.qvc", (uint32_t)QVMS_E_INVALIDARG, 77, 99, NULL},
        {u"data", "local/data.dat", (uint32_t)QVMS_E_INVALIDARG, 77, 99, NULL},
        {u"nothing", "local/app.qvc", (uint32_t)QVMS_E_INVALIDARG, 77, 99, NULL},
        {u"app", "local", (uint32_t)QVMS_E_INVALIDARG, 77, 99, NULL}, /* a folder is no target file */
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char16_t* target = WPath(cases[i].target);
        UriBlockEntry* data = (UriBlockEntry*)kSentinel;
        uint64_t count = 99;
        DeltaResult result = 77;
        /* The three outputs move together. On failure all keep their start values; for a current
           file they become NULL, 0 and DeltaResult_Current; otherwise data is a block that the
           caller has to free. */
        CHECK_HR(cases[i].status, QVSelectedDeltaDownloadUris(cases[i].key, manifest, target, &data, &count, &result));
        CHECK(result == cases[i].result);
        CHECK(count == cases[i].count);
        if (cases[i].status != 0) {
            CHECK(data == (UriBlockEntry*)kSentinel);
        } else if (!cases[i].first) {
            CHECK(data == NULL);
        } else if (data && data != (UriBlockEntry*)kSentinel) {
            /* count pointers, then the strings back to back. */
            unsigned char* base = (unsigned char*)data;
            /* This block has no header: the pointers start at offset 0, and the count comes back
               only through the separate output. With two URIs the strings start at 16, with the
               single whole-file URI at 8. */
            unsigned char* next = base + 8 * count;
            for (uint64_t k = 0; k < count; ++k) {
                char16_t* s;
                memcpy(&s, base + 8 * k, 8);
                CHECK((unsigned char*)s == next);
                next += 2 * (Length16(s) + 1);
            }
            char text[512];
            Narrow(data[0], text, sizeof text);
            CHECK(strcmp(text, cases[i].first) == 0);
            /* One call releases everything, as the strings lie in the same block as the pointers.
               They must not be freed one by one or used afterwards. */
            QVLocalFree(data);
        } else {
            CHECK(0);
        }
        free(target);
    }
    /* A manifest that is not XML: the reader's status, nothing written. */
    char16_t* notXml = WPath("notxml.xml");
    char16_t* target = WPath("local/app.qvc");
    UriBlockEntry* data = (UriBlockEntry*)kSentinel;
    uint64_t count = 99;
    DeltaResult result = 77;
    /* The target is a good one, so the status can only come from the manifest, and it is the same
       one that Initialize gives for this file. */
    CHECK_HR(QVMS_E_INVALIDOPERATION, QVSelectedDeltaDownloadUris(u"app", notXml, target, &data, &count, &result));
    CHECK(data == (UriBlockEntry*)kSentinel && count == 99 && result == 77);
    free(notXml);
    free(target);
    free(manifest);
}

static void DeltaFileSyncToLatestVersion(void)
{
    char16_t* manifest = WPath("manifest.xml");
    char16_t* deltas3 = WPath("deltas3");
    struct {
        const char16_t* key;
        const char* target;
        /* The folder that holds the deltas. For NULL and for an empty string the deltas are taken
           from beside the target, which is why work4 and work5 have copies of their own while
           work3 needs deltas3. */
        const char16_t* folder;
        uint32_t status;
        DeltaResult result;
    } cases[] = {
        {u"app", "work3/app.qvc", deltas3, 0, DeltaResult_Delta},
        {u"app", "work3/app.qvc", deltas3, 0, DeltaResult_Current},
        {u"app", "work4/app.qvc", NULL, 0, DeltaResult_Delta},
        {u"app", "work5/app.qvc", u"", 0, DeltaResult_Delta},
        {u"orphan", "work3/orphan.qvc", NULL, 0, DeltaResult_WholeFile},
        {u"pkg", "local/pkg.qvp", NULL, 0, DeltaResult_Current},
        {u"app", "local", NULL, (uint32_t)QVMS_E_INVALIDARG, 77}, /* a folder is no target file */
        {u"nothing", "work3/app.qvc", NULL, (uint32_t)QVMS_E_INVALIDARG, 77},
    };
    /* The order of the rows matters. The first patches work3/app.qvc on disk, and the second
       repeats the call to find the same file current. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char16_t* target = WPath(cases[i].target);
        DeltaResult result = 77;
        /* DeltaResult_WholeFile comes with status 0: no chain of deltas leads from the file to the
           manifest's version, and this function does not download. A caller that looks only at the
           status would take an outdated file for a synchronized one. */
        CHECK_HR(cases[i].status, QVDeltaFileSyncToLatestVersion(cases[i].key, manifest, target, cases[i].folder, &result));
        CHECK(result == cases[i].result);
        free(target);
    }
    CHECK(SameFile(Path("work3/orphan.qvc"), Path("local/orphan.qvc")));
    /* Now current: nothing to download. */
    char16_t* done = WPath("work4/app.qvc");
    UriBlockEntry* data = (UriBlockEntry*)kSentinel;
    uint64_t count = 99;
    DeltaResult result = 77;
    /* Asks the other flat function about a file that the loop has just patched, so both have to
       agree on what is current. */
    CHECK_HR(0, QVSelectedDeltaDownloadUris(u"app", manifest, done, &data, &count, &result));
    CHECK(data == NULL && count == 0 && result == DeltaResult_Current);
    free(done);

    /* Deltas missing from the folder: a failure, the target unchanged, nothing written. */
    char16_t* work2 = WPath("work2/app.qvc");
    result = 77;
    uint32_t status = QVDeltaFileSyncToLatestVersion(u"app", manifest, work2, NULL, &result);
    /* The status must be a failure but not 87, which is kept for refused arguments. Beyond that
       the exact value is left open. */
    CHECK(status != 0 && status != 87);
    CHECK(result == 77);
    CHECK(SameFile(Path("work2/app.qvc"), Path("local/app.qvc")));
    free(work2);
    free(deltas3);
    free(manifest);
}

/* One sync information call: each of its lines once, in the log file. */
static void TraceLogHoldsEachLineOfACallOnce(void)
{
    IManifestSynchronizer93* o = Initialized();
    if (!o)
        return;
    /* The mark is taken after Initialized, so the lines that the initialization writes are not
       counted with those of the call. */
    long at = LogSize();
    LocalFileSyncInfoBlock* info = NULL;
    CHECK_HR(QVMS_S_OK, o->vtbl->GetLocalFileSyncInfo(o, u"app", NULL, &info));
    QVLocalFree(info);
    /* One call of the first operation must also log the second one, since it decides whether the
       file is current on the way. Each of them writes its own pair of Start and Stop lines. */
    const char* ops[] = {"GetLocalFileSyncInfo", "IsLocalFileCurrent"};
    for (int i = 0; i < 2; ++i) {
        char enter[600], leave[600], function[512];
        snprintf(function, sizeof function, "manifestSynchronization::CQVManifestSynchronizer::impl::%s", ops[i]);
        snprintf(enter, sizeof enter, "Entering %s.", function);
        snprintf(leave, sizeof leave, "Leaving %s.", function);
        CHECK(CountLog(at, "Start", function, enter, 0) == 1);
        CHECK(CountLog(at, "Stop", function, leave, 0) == 1);
    }
    char line[8192];
    snprintf(line, sizeof line, "Local file '%s' [app] is NOT current with the manifest.", Path("local/app.qvc"));
    CHECK(CountLog(at, "Information", NULL, line, 0) == 1);
    snprintf(line, sizeof line,
             "Local file '%s' [app] synch info: Whole file download size=4096, "
             "downloadURI='https://cdn.example.com/full/app.qvc', sum of diff file downloads=",
             Path("local/app.qvc"));
    /* Compared by prefix, because the line goes on with the sum of the delta sizes, which depends
       on the deltas that the fixture produced. */
    CHECK(CountLog(at, "Verbose", NULL, line, 1) == 1);
    o->vtbl->Release(o);
}

/* ---- the manifest signature ---- */

static void ManifestSignatureVerdicts(void)
{
    long manifestSize, tamperedSize, signatureSize, strangerSize;
    unsigned char* manifest = ReadAll(Path("manifest.xml"), &manifestSize);
    /* The fixture changes a single bit in the middle of this copy, so it is exactly as long as the
       manifest and only its content can give it away. */
    unsigned char* tampered = ReadAll(Path("tampered.xml"), &tamperedSize);
    unsigned char* signature = ReadAll(Path("manifest.xml.p7s"), &signatureSize);
    unsigned char* stranger = ReadAll(Path("stranger.xml.p7s"), &strangerSize);
    CHECK(manifest && tampered && signature && stranger);
    if (!manifest || !tampered || !signature || !stranger)
        return;

    /* Refusals write nothing. */
    QVManifestSignatureBlock* block = (QVManifestSignatureBlock*)kSentinel;
    /* A null pointer with a size other than zero is a contradiction and is refused with 87. A null
       signature of size 0 is a proper question, answered by the NotSigned row below. */
    CHECK_HR(87, QVVerifyManifestSignature(NULL, 1, signature, (uint64_t)signatureSize, &block));
    CHECK_HR(87, QVVerifyManifestSignature(manifest, (uint64_t)manifestSize, NULL, 1, &block));
    CHECK_HR(87, QVVerifyManifestSignature(manifest, (uint64_t)manifestSize, signature, (uint64_t)signatureSize, NULL));
    CHECK(block == (QVManifestSignatureBlock*)kSentinel);

    struct {
        const unsigned char* manifest;
        long manifestSize;
        const unsigned char* signature;
        long signatureSize;
        QVManifestSignatureStatus status;
        int verified; /* a signer and a signing time are reported */
    } rows[] = {
        {manifest, manifestSize, signature, signatureSize, QVManifestSignature_Valid, 1},
        {manifest, manifestSize, NULL, 0, QVManifestSignature_NotSigned, 0},
        {tampered, tamperedSize, signature, signatureSize, QVManifestSignature_BadSignature, 0},
        {manifest, manifestSize, manifest, manifestSize, QVManifestSignature_BadSignature, 0},
        {manifest, manifestSize, stranger, strangerSize, QVManifestSignature_UntrustedSigner, 1},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        block = NULL;
        /* The status 0 says only that a verdict was reached, and a bad or missing signature is
           such a verdict. Whether the manifest may be used is in block->Status, so a caller that
           stops at the return value would accept a changed manifest. */
        CHECK_HR(0, QVVerifyManifestSignature(rows[i].manifest, (uint64_t)rows[i].manifestSize, rows[i].signature,
                                              (uint64_t)rows[i].signatureSize, &block));
        CHECK(block != NULL);
        if (!block)
            continue;
        CHECK_HR(rows[i].status, block->Status);
        /* The strings follow the 40-byte header: the signer, then the message. */
        CHECK((const unsigned char*)block->Signer == (const unsigned char*)block + 40);
        /* The arithmetic is in UTF-16 units. An empty signer still has its terminator, so the
           message then starts at byte 42 of the block. */
        CHECK(block->Message == block->Signer + Length16(block->Signer) + 1);
        /* The comparison gives 0 or 1, which matches the flag in the row. An untrusted signer is
           still named, since the signature itself verified; a signature that fails to verify names
           nobody. */
        CHECK((Length16(block->Signer) > 0) == rows[i].verified);
        CHECK(block->HasSigningTime == rows[i].verified);
        /* Signed when the fixture ran, so a time of this century. */
        if (block->HasSigningTime)
            CHECK(block->SigningTime > 1577836800 && block->SigningTime < 4102444800);
        CHECK(block->HasExpires == 0 && block->Expires == 0);
        /* The message is empty exactly when the signature is valid, so every other verdict has to
           explain itself. */
        CHECK((Length16(block->Message) == 0) == (rows[i].status == QVManifestSignature_Valid));
        if (i == 0) {
            char signer[256];
            Narrow(block->Signer, signer, sizeof signer);
            /* strstr returns the start of the text only if the name stands at its very beginning,
               so anything may follow it in the signer string. */
            CHECK(strstr(signer, "CN=Norvane Signer") == signer);
        }
        QVLocalFree(block);
    }
    free(manifest);
    free(tampered);
    free(signature);
    free(stranger);
}

/* Exits with 0 if all tests passed, 1 if any failed and 2 for a wrong call, so a test runner can
   tell a failing library from a bad command line. */
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <fixture-folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    /* The tests run in the order of this table, in one process and on one folder. They share the
       trace set-up and the files that synchronizations change, so a new test should use a working
       folder of its own, and nothing that initializes an object may go before the first entry. */
    struct {
        const char* name;
        void (*run)(void);
    } tests[] = {
#define TEST(fn) {#fn, fn}
        TEST(FirstInitializeSetsUpTheTraceLog), /* first: the process's trace set-up */
        TEST(CreateAndQueryInterfaceGiveFacesOfOneObject),
        TEST(CreateAndQueryInterfaceRefuseNullArguments),
        TEST(MethodsRefuseNullArgumentsInOrderAndClearWhatTheySay),
        TEST(EveryMethodBeforeInitializeIsNotInitialized),
        TEST(BothRecordLayoutsAreReadAtTheirOffsets),
        TEST(ConfigurationFilesThatAreNotConfigurations),
        TEST(ComponentBlockLayout),
        TEST(SyncInfoBlocks),
        TEST(SignatureChecksOfEachFileType),
        TEST(SynchronizesThroughTheObject),
        TEST(FlatFunctionsRefuseInOrderAndWriteNothing),
        TEST(SelectedDeltaDownloadUris),
        TEST(DeltaFileSyncToLatestVersion),
        TEST(TraceLogHoldsEachLineOfACallOnce),
        TEST(ManifestSignatureVerdicts),
#undef TEST
    };
    int passed = 0, failed = 0;
    for (size_t i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        printf("[ RUN      ] %s\n", tests[i].name);
        /* Comparing the counter before and after makes a test with several failed checks count as
           one failed test, and lets the remaining tests run all the same. */
        int before = g_checksFailed;
        tests[i].run();
        if (g_checksFailed == before) {
            ++passed;
            printf("[       OK ] %s\n", tests[i].name);
        } else {
            ++failed;
            printf("[  FAILED  ] %s\n", tests[i].name);
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
