// Writes the seed corpus of auth_details_fuzz: the test broker's own answers to ValidatePrpl
// (behind a first byte 0) and ValidateGroup (1), in the default key order and in another, its
// clock answer (2) and a UUID answer (3).
//   auth_details_seeds DIR
#include <cstdio>
#include <string>

#include "auth_support/fuzz_support.h"
#include "broker/handlers_details.h"

// Fills one Directory with a principal and a group, then alternates between changing its settings
// and saving the answers it gives. Each answer reflects the settings in force at that moment, so
// the order of the calls decides what each seed holds. Results gather in ok, so one failed write
// does not stop the later ones but still turns the exit status to 1.
int main(int argc, char** argv) {
  using qlns::testbroker::Directory;
  if (argc != 2) {
    fprintf(stderr, "usage: auth_details_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  const std::string prpl = "<command=\"ValidatePrpl\" username=\"alice\" domain=\"example.org\">";
  const std::string group = "<command=\"ValidateGroup\" username=\"staff\" domain=\"example.org\">";
  Directory dir;
  Directory::Entry alice;
  alice.fullname = "Alice Example";
  alice.comment = "operations";
  alice.idtype = "number";
  alice.id = "1001";
  alice.groups = "staff,ops,";
  alice.locked = "true";
  dir.add_principal("example.org", "alice", alice);
  Directory::Entry staff;
  staff.fullname = "staff";
  staff.comment = "everyone";
  // The principal has a numeric id and this group a textual one, so the corpus covers both idtype
  // values.
  staff.idtype = "text";
  staff.id = "S-1-5-32-545";
  dir.add_group("example.org", "staff", staff);
  bool ok = true;
  ok &= auth_fuzz::write_seed(d, "prpl_default_order.bin", 0,
                              dir.answer_validate(17, prpl).value_or(""));
  ok &=
      auth_fuzz::write_seed(d, "group_text_id.bin", 1, dir.answer_validate(19, group).value_or(""));
  // The new key order stays in force for both answers below, so the default-order seeds have to be
  // written before this call.
  dir.set_key_order({"groups", "id", "idtype", "locked", "comment", "fullname", "command"});
  ok &= auth_fuzz::write_seed(d, "prpl_reversed_order.bin", 0,
                              dir.answer_validate(17, prpl).value_or(""));
  ok &= auth_fuzz::write_seed(d, "group_reversed_order.bin", 1,
                              dir.answer_validate(19, group).value_or(""));
  dir.set_clock_offset(0);
  ok &= auth_fuzz::write_seed(d, "clock_now.bin", 2, dir.clock_answer());
  // 253402300799 is 9999-12-31 23:59:59 UTC in Unix time; one second more needs a five-digit year.
  // The leading space and the CR LF are part of the text.
  dir.set_clock_text(std::string(" 253402300799\r\n"));
  ok &= auth_fuzz::write_seed(d, "clock_last_second_of_9999.bin", 2, dir.clock_answer());
  dir.set_uuid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  ok &= auth_fuzz::write_seed(d, "uuid.bin", 3, dir.uuid());
  return ok ? 0 : 1;
}
