// The Solaris library frame: finalisation leaves the certificate extensions registered.
#include <openssl/objects.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_library.h"
#include "client/credmgr/at_cert.h"
#include "qlnsat_library.h"

// Every call of unregister_OIDs from the library frame comes here (the program is linked with
// --wrap=unregister_OIDs).
static std::atomic<int> g_unregister_calls{0};
extern "C" int __real_unregister_OIDs(void);
extern "C" int __wrap_unregister_OIDs(void)
{
    ++g_unregister_calls;
    return __real_unregister_OIDs();
}

namespace {

using at_test::TempDir;

TEST(SunosLibraryFini, TheCertificateExtensionsStayRegistered)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        CHILD_CHECK(library_init() == 0, 1);
        const int nid = at_extn_nid(AT_EXTN_TYPE);
        CHILD_CHECK(nid != NID_undef, 2);
        CHILD_CHECK(library_fini(nullptr) == 0, 3);
        CHILD_CHECK(at_library_refcount() == 0, 4);       // the frame did finalise
        CHILD_CHECK(g_unregister_calls.load() == 0, 5);  // without unregistering
        CHILD_CHECK(OBJ_txt2nid("1.2.3.5") == nid && at_extn_nid(AT_EXTN_TYPE) == nid, 6);
        // A second start finds them registered and keeps the same identifiers.
        CHILD_CHECK(library_init() == 0 && at_extn_nid(AT_EXTN_TYPE) == nid, 7);
        CHILD_CHECK(library_fini(nullptr) == 0 && g_unregister_calls.load() == 0, 8);
        return 0;
    }));
}

}  // namespace
