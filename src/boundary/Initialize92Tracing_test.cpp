// The trace set-up happens once per process: this file holds the boundary's only test that
// depends on making it (CTest runs each test in a process of its own).
#include <qvmanifestsync/qvmanifestsync.h>

#include "core/diag/TraceListeners.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(Initialize92, SetsUpTracingWithOneLogFileAndNoSizeLimit)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "m.xml", "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files/></manifest>");
    const std::u16string local = dir.U16(), log = dir.U16("sync.log"), manifest = dir.U16("m.xml");
    void* p = nullptr;
    ASSERT_EQ(CreateManifestSynchronizer(&IID_IManifestSynchronizer92, &p), QVMS_S_OK);
    auto* o = static_cast<QVManifestSync::IManifestSynchronizer92*>(p);
    const ManifestSynchronizerConfigParams92 params = {local.c_str(), log.c_str(), 15};
    ASSERT_EQ(o->Initialize(&params, manifest.c_str()), QVMS_S_OK);

    // The manager hands out the listener that the set-up made for that name, kind and path.
    auto listener = QVCore::Diagnostics::CTraceListenerManager::GetTraceListener(u"QVManifestSync", u"FileLog", log,
                                                                               12345, 7);
    auto* file = dynamic_cast<QVCore::Diagnostics::CFileTraceListener*>(listener.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetMaxSize(), -1);
    EXPECT_EQ(file->GetMaxFileCount(), 1u);
    EXPECT_EQ(o->Release(), 0u);
}

} // namespace
