// Test helper: synchronizes one local container by its delta files, as a host would, so that a
// test can run several at once or kill one at any moment. Arguments: manifest file, core file
// key, local file, then the delta files of the chain in order. Prints "current" when the file
// needed nothing (already current, or brought there by another synchronization that held the
// lock first) and "applied" when this process applied the chain. Exit code 0 on success, 1 with
// the message on stderr on a library failure, 2 on bad arguments.
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/base/String.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MANIFEST KEY LOCAL DELTA...\n", argv[0]);
        return 2;
    }
    try {
        fileSynchronization::CFileSynchronizer synchronizer(
            fileSynchronization::CDownloadManifest(QVCore::FromUtf8(argv[1])));
        const std::u16string key = QVCore::FromUtf8(argv[2]);
        const std::u16string local = QVCore::FromUtf8(argv[3]);
        if (synchronizer.IsLocalFileCurrent(local, key)) {
            std::printf("current\n");
            return 0;
        }
        auto chain = synchronizer.GetPatchDeltaModels(key, local);
        // Another synchronization may have brought the file there since it was found stale.
        if (chain.empty() && synchronizer.IsLocalFileCurrent(local, key)) {
            std::printf("current\n");
            return 0;
        }
        if (chain.size() != static_cast<size_t>(argc - 4)) {
            std::fprintf(stderr, "chain of %zu deltas, %d delta files given\n", chain.size(), argc - 4);
            return 2;
        }
        for (size_t i = 0; i < chain.size(); ++i)
            chain[i].FinalizePatchDataDownload(QVCore::FromUtf8(argv[4 + i]));
        // Only the synchronization that applies the chain says what it upgrades.
        QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::ManifestSync());
        synchronizer.SyncFileByPatching(local, chain);
        std::printf("%s\n", capture.Contains(u"Upgrading '") ? "applied" : "current");
        return 0;
    } catch (const QVCore::CException& e) {
        std::fprintf(stderr, "%s\n", QVCore::ToUtf8(e.GetFullMessage()).c_str());
        return 1;
    }
}
