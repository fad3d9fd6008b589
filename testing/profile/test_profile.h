// Test profiles of the business-services side: an authentication data directory that trusts the
// test PKI's root and broker authorities and whose store holds the host's "qx" credential,
// issued for the profile's own key with the cluster's UUID as the user: of domain
// "tzq_domain@<configurator>" when a configurator is named (the form a configurator issues),
// else of domain "tzq_domain". The daemon and the tools find it as their host credential (the
// host's look-up of "tzq_domain" finds both forms).
//
// make_test_profile links the library's internals; programs that reach the library through its
// loader run the tool qlns_make_test_profile (test_profile_main.cpp) instead.
#ifndef QLNS_TEST_PROFILE_H
#define QLNS_TEST_PROFILE_H

#include <string>

#include "pki/qlns_testpki.h"

namespace qlns::testprofile {

struct Profile {
    std::string data_dir;
    std::string credential;  // the stored chain (PEM), leaf first
    std::string leaf;        // the leaf's PEM
};

// The host credential's domain name for the configurator ("" for none).
std::string host_domain(const std::string &configurator);

// Makes the profile in data_dir (created when missing). 0, or the first failing step's number.
int make_test_profile(const std::string &data_dir, const qlns::testpki::Pki &pki,
                      const std::string &host, const std::string &cluster_uuid, Profile *out,
                      const std::string &configurator = "");

}  // namespace qlns::testprofile

#endif  // QLNS_TEST_PROFILE_H
