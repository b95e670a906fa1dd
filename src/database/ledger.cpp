#include <soci/soci.h>

#include "database/records.h"
#include "database/statements.h"

namespace hitloom::database {

using soci::into;
using soci::use;

std::vector<LedgerRow> Statements::LedgerRows(int64_t property, std::string_view head,
                                              int64_t headLength) {
  long long p = property, length = headLength;
  std::string h(head);
  constexpr size_t kFetch = 256;
  std::vector<long long> ids(kFetch), lengths(kFetch), readTo(kFetch);
  std::vector<std::string> heads(kFetch);
  soci::statement st =
      (conn_.sql().prepare << "SELECT \"id\", \"head\", \"head_length\", \"read_to\" FROM "
                              "\"import_ledger\" WHERE \"property\" = :p AND (\"head\" = :h OR "
                              "\"head_length\" < :l)",
       use(p, "p"), use(h, "h"), use(length, "l"), into(ids), into(heads), into(lengths),
       into(readTo));
  std::vector<LedgerRow> out;
  // Rows of logs that were short when read add up over the years: fetched in slices.
  for (bool more = st.execute(true); more; more = st.fetch()) {
    for (size_t i = 0; i < ids.size(); ++i)
      out.push_back({ids[i], heads[i], lengths[i], readTo[i]});
  }
  return out;
}

int64_t Statements::WriteLedgerRow(int64_t property, const LedgerRow& row) {
  long long p = property, id = row.ID, length = row.HeadLength, readTo = row.ReadTo,
            readTo2 = row.ReadTo;
  std::string h = row.Head;
  // A log only grows, so a row never moves back: a reader that read less of it than another
  // (a follower that began again from the start) leaves the other's place.
  const std::string readToAtLeast =
      "\"read_to\" = CASE WHEN \"read_to\" > :r THEN \"read_to\" ELSE :r2 END";
  // A row known by its id takes the head it grew to; one that was never stored, or whose
  // transaction was rolled back, is found by its head or made.
  if (row.ID != 0) {
    soci::statement st =
        (conn_.sql().prepare
             << "UPDATE \"import_ledger\" SET \"head\" = :h, \"head_length\" = :l, " +
                    readToAtLeast + " WHERE \"id\" = :id AND \"property\" = :p",
         use(h, "h"), use(length, "l"), use(readTo, "r"), use(readTo2, "r2"), use(id, "id"),
         use(p, "p"));
    st.execute(true);
    if (st.get_affected_rows() > 0) return row.ID;
  }
  long long found = 0;
  soci::indicator ind = soci::i_null;
  conn_.sql() << "SELECT \"id\" FROM \"import_ledger\" WHERE \"property\" = :p AND \"head\" = :h",
      use(p, "p"), use(h, "h"), into(found, ind);
  if (conn_.sql().got_data() && ind != soci::i_null) {
    conn_.sql() << "UPDATE \"import_ledger\" SET \"head_length\" = :l, " + readToAtLeast +
                       " WHERE \"id\" = :id",
        use(length, "l"), use(readTo, "r"), use(readTo2, "r2"), use(found, "id");
    return found;
  }
  conn_.sql() << "INSERT INTO \"import_ledger\" (\"property\", \"head\", \"head_length\", "
                 "\"read_to\") VALUES (:p, :h, :l, :r) RETURNING \"id\"",
      use(p, "p"), use(h, "h"), use(length, "l"), use(readTo, "r"), into(found);
  return found;
}

}  // namespace hitloom::database
