/*
 * Builds the SQL text that creates, upgrades and uses the policy, journal and encryption tables,
 * in one of two dialects; it returns strings and runs nothing. Column lists pass through Columns
 * into CreateTable, which adds the existence check, and the upgrade texts check for what they add
 * where the dialect lets them. Foreign keys fix the order of creation: agents, cloud accounts and
 * policies come before tiers, tiers before run history and the object and metadata journals, and
 * the object journal before the chunk journal, which precedes the file journal. Dialect 1 also
 * needs triggers and separate index statements for what dialect 0 states inside its tables.
 * SlotText gives the parameterized statements that work on the finished tables.
 */
#include "microservices/common/db/vxtsql/queries.h"

#include <initializer_list>

namespace vxtsql {

using sqldb::kMsSql;

namespace {

// One column: its dialect-0 definition and, where it differs, its dialect-1 one.
struct Col {
  const char* name;
  const char* d0;
  // Null means the dialect-0 text serves both dialects. A type that only the MySQL family knows,
  // such as INT UNSIGNED, therefore needs a d1, or SQL Server refuses the table.
  const char* d1 = nullptr;
};

// Joins name and definition pairs with ", " and leaves no separator at the end, so a caller that
// appends constraints starts them with its own comma. For {"id", kIntKey, kIntKey1} dialect 1 gets
// "id INT NOT NULL IDENTITY(1,1)"; {"iscluster", "TINYINT"} gives "iscluster TINYINT" in both.
std::string Columns(DatastoreType d, std::initializer_list<Col> cols) {
  std::string out;
  for (const Col& c : cols) {
    if (!out.empty()) out += ", ";
    out += c.name;
    out += ' ';
    out += (d == kMsSql && c.d1) ? c.d1 : c.d0;
  }
  return out;
}

// Rule of creation: only when missing, in either dialect. end follows the closing parenthesis
// of the definition in dialect 1 (" END" but for one table).
std::string CreateTable(DatastoreType d, std::string_view table, const std::string& body,
                        std::string_view d0_tail = "", std::string_view d1_end = " END") {
  // T-SQL has no CREATE TABLE IF NOT EXISTS, so sysobjects is searched for a user table (type U)
  // of that name. The name goes into the text twice, once as a literal and once as an identifier,
  // with no quoting, so it must be a fixed, plain name. d1_end has to close the BEGIN opened here;
  // d0_tail is ignored.
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='" + std::string(table) +
           "' AND xtype='U') BEGIN CREATE TABLE " + std::string(table) + " (" + body + ")" +
           std::string(d1_end);
  }
  // The check looks at the name alone: a table that exists with fewer columns stays as it is. A
  // column added to a definition therefore also needs an ALTER text for databases created earlier.
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (" + body + ")" +
         std::string(d0_tail);
}

constexpr Col kCreateTime{"createtime", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                          "DATETIME NOT NULL DEFAULT GETDATE()"};
// Dialect 0 refreshes the column itself through ON UPDATE. SQL Server has no such clause and its
// default acts on insert only, so tables using this column rely on the AFTER UPDATE triggers
// further down.
constexpr Col kModifyTime{
    "modifytime", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP",
    "DATETIME NOT NULL DEFAULT GETDATE()"};
// MySQL accepts an AUTO_INCREMENT column only when it is a key, so a table using this must also
// declare PRIMARY KEY (id). Columns that refer to such an id must repeat its type, INT UNSIGNED in
// dialect 0 and INT in dialect 1, or the foreign key is refused.
constexpr const char* kIntKey = "INT UNSIGNED NOT NULL AUTO_INCREMENT";
constexpr const char* kIntKey1 = "INT NOT NULL IDENTITY(1,1)";
// The wider key is for the two run-history tables, which gain a row per run; the policy tables use
// the INT one.
constexpr const char* kBigKey = "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT";
constexpr const char* kBigKey1 = "BIGINT NOT NULL IDENTITY(1,1)";

// Dialect 1 only: adds the column when the catalog does not list it, so the text can be run again.
// T-SQL writes ADD without the word COLUMN. A NOT NULL definition needs a DEFAULT, because SQL
// Server otherwise refuses to add it to a table that already has rows.
std::string AddColumnBlock(std::string_view table, std::string_view column,
                           std::string_view definition) {
  return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '" +
         std::string(table) + "' AND COLUMN_NAME = '" + std::string(column) +
         "') BEGIN ALTER TABLE " + std::string(table) + " ADD " + std::string(column) + " " +
         std::string(definition) + " END";
}

}  // namespace

const char kMasterPolicyName[] = "___MASTER_POLICY___";
// Adjacent raw strings are joined with nothing between them, so this is one line of JSON: one
// group holding one rule, which matches fileName against *.*. An edit must keep the braces
// balanced across the split.
const char kMasterPolicyRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.*"},)"
    R"("operator":""}],"operator":""}]})";

// The column order differs between the dialects, so the body is put together in pieces instead of
// from one list. The name is unique through uc_name, so a second account of the same name is
// refused.
std::string getCreatePolicyCloudAccountQuery(DatastoreType d) {
  const Col service{"serviceAccountInfo", "VARBINARY(8000) NOT NULL",
                    "VARBINARY(8000) NOT NULL DEFAULT 0x"};
  const Col project{"projectId", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL DEFAULT ''"};
  const Col head[] = {
      {"id", kIntKey, kIntKey1},
      {"name", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
      {"type", "VARCHAR(32) NOT NULL", "NVARCHAR(32) NOT NULL"},
      {"uri", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
      {"region", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
      {"storageaccountname", "VARCHAR(64) NOT NULL DEFAULT ''", "NVARCHAR(64) NOT NULL DEFAULT ''"},
      {"seckeyid", "VARCHAR(256)"},
      {"seckey", "VARBINARY(512) NOT NULL"},
  };
  std::string body;
  // Columns accepts a braced list and not an array, so the entries are rendered one at a time. The
  // ", " left after the last one is wanted, since more columns follow.
  for (const Col& c : head) body += Columns(d, {c}) + ", ";
  // Dialect 1 has projectId before serviceAccountInfo.
  body += d == kMsSql ? Columns(d, {project, service}) : Columns(d, {service, project});
  body += ", " + Columns(d, {kCreateTime, kModifyTime}) +
          ", PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)";
  return CreateTable(d, "policy_cloudaccounts", body);
}

// Brings an older table up to the three later columns. They land at the end of that table, after
// modifytime, whereas a new table has them before createtime; statements must name their columns
// and not count on positions.
std::string getAlterPolicyCloudAccountQuery(DatastoreType d) {
  if (d == kMsSql) {
    // Three independent blocks, so a table that already has one of the columns still gets the
    // others. Each definition carries a default for the rows already present.
    return AddColumnBlock("policy_cloudaccounts", "storageaccountname",
                          "NVARCHAR(64) NOT NULL DEFAULT ''") +
           " ; " +
           AddColumnBlock("policy_cloudaccounts", "projectId", "NVARCHAR(64) NOT NULL DEFAULT ''") +
           " ; " +
           AddColumnBlock("policy_cloudaccounts", "serviceAccountInfo",
                          "VARBINARY(8000) NOT NULL DEFAULT 0x") +
           " ; ";
  }
  // The check is made per column inside a single ALTER. ADD COLUMN IF NOT EXISTS is a MariaDB
  // extension to the MySQL syntax.
  return "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname VARCHAR(64) "
         "NOT NULL DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo VARBINARY(8000) NOT "
         "NULL , ADD COLUMN IF NOT EXISTS projectId NVARCHAR(64) NOT NULL ";
}

// The VARCHAR(36) id is what policy_tiers.agentid refers to, so the two types must change
// together. The agent name is unique on its own through uc_agent, whatever the id.
std::string getCreatePolicyAgentQuery(DatastoreType d) {
  return CreateTable(d, "policy_agents",
                     Columns(d,
                             {
                                 {"id", "VARCHAR(36) NOT NULL"},
                                 {"name", "VARCHAR(128) NOT NULL", "NVARCHAR(128) NOT NULL"},
                                 {"iscluster", "TINYINT"},
                                 {"host", "VARCHAR(512) NOT NULL", "NVARCHAR(512) NOT NULL"},
                                 {"fdn", "VARCHAR(512) NOT NULL", "NVARCHAR(512) NOT NULL"},
                                 kCreateTime,
                                 kModifyTime,
                                 {"capabilities", "VARCHAR(512) DEFAULT '' NOT NULL"},
                             }) +
                         ", PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)");
}

std::string getAlterPoliciesAgents(DatastoreType d) {
  if (d == kMsSql) {
    return AddColumnBlock("policy_agents", "capabilities", "NVARCHAR(512) DEFAULT '' NOT NULL");
  }
  return "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
         "NOT NULL";
}

// The name has no unique constraint, and the upgrade drops u_policy_name from older tables, so
// several rows may share a name. The rules column is shorter in dialect 1 because NVARCHAR(n)
// stops at 4000 characters: a rules text of 4000 characters fits the 4096 of dialect 0 but not the
// 3996 of dialect 1. masterid and status have no default here, so an insert that omits them leaves
// NULL.
std::string getCreatePoliciesQuery(DatastoreType d) {
  return CreateTable(d, "policy_policies",
                     Columns(d,
                             {
                                 {"id", kIntKey, kIntKey1},
                                 {"name", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
                                 {"description", "VARCHAR(512)", "NVARCHAR(512)"},
                                 kCreateTime,
                                 kModifyTime,
                                 {"version", "SMALLINT UNSIGNED NOT NULL", "SMALLINT NOT NULL"},
                                 {"rules", "VARCHAR(4096) NOT NULL", "NVARCHAR(3996) NOT NULL"},
                                 {"masterid", "INT UNSIGNED", "INT"},
                                 {"status", "TINYINT"},
                             }) +
                         ", PRIMARY KEY (id)");
}

std::string getAlterPoliciesQuery(DatastoreType d) {
  if (d == kMsSql) {
    // The former unique constraint is dropped by its own name only, so a unique constraint of
    // another name is left alone.
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_policies' AND COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD "
           "masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 1 END IF EXISTS "
           "(SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' AND "
           "TABLE_NAME='policy_policies' AND CONSTRAINT_NAME='u_policy_name' ) BEGIN ALTER TABLE "
           "policy_policies DROP CONSTRAINT u_policy_name END";
  }
  // Here each clause has its own check, so a table with only one of the two columns is completed.
  // Rows already present get 0 and 1, as in dialect 1.
  return "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, "
         "ADD "
         "COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
}

// uc_src_pri covers the pair: one agent may have several primary volumes, and two agents may use
// the same volume name, but an agent cannot have the same volume twice. The foreign keys carry no
// ON DELETE, so an agent, cloud account or policy cannot be deleted while a tier refers to it.
std::string getCreatePolicyTierQuery(DatastoreType d) {
  return CreateTable(
      d, "policy_tiers",
      Columns(
          d,
          {
              {"id", kIntKey, kIntKey1},
              {"agentid", "VARCHAR(36) NOT NULL"},
              {"primaryvolume", "VARCHAR(16) NOT NULL", "NVARCHAR(16) NOT NULL"},
              {"secondaryvolume", "VARCHAR(16) NOT NULL", "NVARCHAR(16) NOT NULL"},
              {"cloudaccountid", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
              {"bucketname", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
              {"region", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
              {"encryption", "TINYINT UNSIGNED NOT NULL DEFAULT 0", "TINYINT NOT NULL DEFAULT 0"},
              {"active", "TINYINT NOT NULL DEFAULT 0"},
              {"policyid", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
              {"isrecall", "TINYINT UNSIGNED NOT NULL DEFAULT 0", "TINYINT NOT NULL DEFAULT 0"},
              {"schedule", "VARCHAR(256)"},
              {"nextrun", "DATETIME NOT NULL"},
              {"nextstoprun", "DATETIME"},
              {"shadowvolume", "VARCHAR(256)", "NVARCHAR(256)"},
              {"epoch", "VARCHAR(256)"},
              kCreateTime,
              kModifyTime,
          }) +
          ", PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY "
          "(agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES "
          "policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

// Both texts test for the column first and give rows already present a 0, the same default that a
// newly created table has.
std::string getAlterPolicyTierQuery(DatastoreType d) {
  if (d == kMsSql) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_tiers' AND COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD "
           "isrecall TINYINT NOT NULL DEFAULT 0 END";
  }
  return "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL "
         "DEFAULT 0";
}

// policyid may be NULL, so a run can be stored without a policy, while cloudtierid must name an
// existing tier. The 10 in INT(10) is a display width and not a range, so the type still matches
// the INT UNSIGNED id of policy_policies.
std::string getCreatePolicyRunHistoryQuery(DatastoreType d) {
  std::string body = Columns(d, {
                                    {"id", kBigKey, kBigKey1},
                                    {"instance", "INT UNSIGNED", "INT"},
                                    {"cloudtierid", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
                                    {"starttime", "DATETIME NOT NULL"},
                                    {"endtime", "DATETIME"},
                                    {"lastupdatedtime", "DATETIME NOT NULL"},
                                    {"status", "VARCHAR(32)", "NVARCHAR(32)"},
                                    {"errordetails", "VARCHAR(200)", "NVARCHAR(200)"},
                                    {"triggersource", "VARCHAR(32)", "NVARCHAR(32)"},
                                    {"stopsource", "VARCHAR(32)", "NVARCHAR(32)"},
                                    {"filesmigrated", "BIGINT UNSIGNED", "BIGINT"},
                                    {"datasize", "BIGINT UNSIGNED NOT NULL", "BIGINT NOT NULL"},
                                    {"filesdeleted", "BIGINT UNSIGNED", "BIGINT"},
                                    {"datasizedeleted", "BIGINT UNSIGNED", "BIGINT"},
                                    {"estimatedspace", "BIGINT"},
                                    {"estimateforrecall", "TINYINT"},
                                    {"policyid", "INT(10) unsigned", "INT"},
                                });
  body += ", PRIMARY KEY (id)";
  // This index also serves the cloudtierid foreign key, for which InnoDB would otherwise create
  // one of its own.
  if (d != kMsSql) body += ", INDEX ic_cloudtierid (cloudtierid)";
  body +=
      ", FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES "
      "policy_policies(id)";
  return CreateTable(d, "policy_runhistory", body);
}

// add_policyid matters in dialect 0 only. ADD COLUMN IF NOT EXISTS skips a column that is there,
// but ADD FOREIGN KEY has no such check and would put a second key on it at each run. So pass true
// only while the column is absent, which is a count of 0 from getRunHistoryPolicyIdColumnQuery.
std::string getAlterPolicyRunhistoryQuery(DatastoreType d, bool add_policyid) {
  if (d == kMsSql) {
    // Three separate blocks. The first takes estimatedspace as the mark for estimateforrecall too,
    // so those two belong together. The second adds policyid with its foreign key in one
    // definition, so the column check guards the key as well. The third sets the type of
    // errordetails again whenever the column exists.
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'policy_runhistory' AND COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE "
           "policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, estimateforrecall TINYINT "
           "DEFAULT 0 END IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME "
           "= 'policy_runhistory' AND COLUMN_NAME = 'policyid')  BEGIN ALTER TABLE "
           "policy_runhistory ADD policyid int foreign key references policy_policies(id) END IF "
           "EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' "
           "AND COLUMN_NAME = 'errordetails')  BEGIN ALTER TABLE policy_runhistory ALTER COLUMN "
           "errordetails nvarchar(200) END ";
  }
  // One statement, so the column and its foreign key come together or not at all.
  return std::string(
             "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT "
             "0, ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0, ADD COLUMN IF NOT "
             "EXISTS policyid INT(10) unsigned, ") +
         (add_policyid ? "ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id), " : "") +
         "MODIFY errordetails VARCHAR(200)";
}

// Has no dialect argument because DATABASE() is a MySQL-family function. That filter is needed:
// the server's catalog covers all its databases, and a policy_runhistory in another one would
// raise the count. The answer is 0 or 1.
std::string getRunHistoryPolicyIdColumnQuery() {
  return "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
         "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid'";
}

// The types are the same in both dialects, so the body is plain text and skips Columns. encryptid
// is not generated by the server: the insert must supply it, and a repeated one fails on the
// primary key. A key longer than 32 bytes does not fit.
std::string getCreateEncryptJournalQuery(DatastoreType d) {
  return CreateTable(d, "core_encrypt_journal",
                     "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
                     "(encryptid)");
}

// Same layout as core_encrypt_journal but with its own primary key, so an encryptid is unique
// within each table and not across the two.
std::string getCreateEncryptPoolQuery(DatastoreType d) {
  return CreateTable(d, "encrypt_pool",
                     "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
                     "(encryptid)");
}

// The table has no key column, so statements on it cannot pick a row; getUpdateEncryptionPolicy
// limits itself to one instead. createtime is written out because its dialect-0 text has ON
// UPDATE, which kCreateTime lacks; using the shared constant would change what the column records.
std::string getCreateEncryptPolicyQuery(DatastoreType d) {
  return CreateTable(d, "encrypt_policy",
                     Columns(d, {
                                    {"encryptPol", "varchar(4096) NOT NULL"},
                                    {"createtime",
                                     "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
                                     "CURRENT_TIMESTAMP",
                                     "DATETIME NOT NULL DEFAULT GETDATE()"},
                                }));
}

// Refers to no other table, so it can be created at any point. endtime is nullable because
// kIntegrityInsert leaves it out and kIntegrityStatusUpdate fills it in later.
std::string getCreateIntegrityRunHistoryQuery(DatastoreType d) {
  return CreateTable(d, "integrity_runhistory",
                     Columns(d,
                             {
                                 {"id", kBigKey, kBigKey1},
                                 {"starttime", "DATETIME NOT NULL"},
                                 {"endtime", "DATETIME"},
                                 {"lastupdatedtime", "DATETIME NOT NULL"},
                                 {"status", "VARCHAR(32)", "NVARCHAR(32)"},
                             }) +
                         ", PRIMARY KEY (id)");
}

// source refers to a tier and target to a cloud account, so both tables must exist first. hash is
// indexed but not unique: objects with equal hashes may stand side by side.
std::string getCreateObjectJournalQuery(DatastoreType d) {
  std::string body = Columns(d, {
                                    {"objectid", "VARCHAR(36) NOT NULL"},
                                    {"source", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
                                    {"target", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
                                    {"bucket", "VARCHAR(64) NOT NULL", "NVARCHAR(64) NOT NULL"},
                                    {"size", "INT UNSIGNED", "INT"},
                                    {"hash", "CHAR(64) NOT NULL"},
                                    {"enckey", "BIGINT"},
                                    {"time", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                                     "DATETIME NOT NULL DEFAULT GETDATE()"},
                                    {"usecount", "INT SIGNED", "INT"},
                                });
  // Dialect 1 gets the same five indexes, under the same names, from ObjectIndexQueries after the
  // table is created. A change to one list belongs in the other too.
  if (d != kMsSql) {
    body +=
        ", INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket), INDEX "
        "ie_object (enckey), INDEX iu_object (usecount)";
  }
  body +=
      ", FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES "
      "policy_cloudaccounts(id), PRIMARY KEY (objectid)";
  return CreateTable(d, "core_object_journal", body);
}

// MODIFY is MySQL-family syntax, hence no dialect argument. It restates the whole column, so it
// must agree with the usecount definition in getCreateObjectJournalQuery; SIGNED lets the count go
// below zero without a range error.
std::string getAlterObjectJournalQuery() {
  return "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
}

// UNIQUE (objectid) allows at most one chunk per object, and deleting the object deletes its
// chunk. The file journal's key on chunkid has no cascade, so that delete fails as long as a file
// row still refers to the chunk. The time column borrows both texts of kModifyTime under another
// name.
std::string getCreateChunkJournalQuery(DatastoreType d) {
  return CreateTable(d, "core_chunk_journal",
                     Columns(d,
                             {
                                 {"chunkid", "VARCHAR(36) NOT NULL"},
                                 {"objectid", "VARCHAR(36) NOT NULL"},
                                 {"time", kModifyTime.d0, kModifyTime.d1},
                             }) +
                         ", PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES "
                         "core_object_journal(objectid) ON DELETE CASCADE, UNIQUE (objectid)");
}

// Neither fileid nor chunkid is unique here, so a file may have several rows, each with a chunk
// and an offset. Dialect 1 gets its two indexes from FileIndexQueries.
std::string getCreateFileJournalQuery(DatastoreType d) {
  std::string body = Columns(d, {
                                    {"fileid", "VARCHAR(36) NOT NULL"},
                                    {"chunkid", "VARCHAR(36) NOT NULL"},
                                    {"chunkoffset", "INT NOT NULL"},
                                    {"time", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
                                     "DATETIME NOT NULL DEFAULT GETDATE()"},
                                });
  body += ", FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid)";
  if (d != kMsSql) body += ", INDEX ic_file (chunkid), INDEX if_file (fileid)";
  // "END" comes without a leading space and directly follows the closing parenthesis, which T-SQL
  // reads as two tokens all the same.
  return CreateTable(d, "core_file_journal", body, "", "END");
}

// Written out in full for each dialect, so a column change has to be made in both texts. UNIQUE
// (fileid) keeps a file to one row, although there is no primary key.
std::string getCreateFileStatusMonitorQuery(DatastoreType d) {
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND "
           "xtype='U') BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl "
           "DATETIME NOT NULL,UNIQUE (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl "
         "DATETIME NOT NULL, UNIQUE (fileid) )";
}

// The default on isTRVProcessed is what lets kMetadataInsert leave that column out. The last
// argument only adds a trailing space in dialect 0.
std::string getCreateMetadataJournalQuery(DatastoreType d) {
  return CreateTable(d, "core_metadata_journal",
                     Columns(d,
                             {
                                 {"fileid", "VARCHAR(36) NOT NULL"},
                                 {"source", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
                                 {"parentid", "VARCHAR(36) NOT NULL"},
                                 {"name", "VARCHAR(255) NOT NULL", "NVARCHAR(255) NOT NULL"},
                                 {"isfile", "TINYINT NOT NULL"},
                                 {"isTRVProcessed", "TINYINT NOT NULL DEFAULT 0"},
                                 {"metadata", "TEXT NOT NULL"},
                                 {"time", kModifyTime.d0, kModifyTime.d1},
                             }) +
                         ", FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)",
                     " ");
}

std::string getAlterMetadataJournalQuery(DatastoreType d) {
  if (d == kMsSql) {
    return AddColumnBlock("core_metadata_journal", "isTRVProcessed", "TINYINT DEFAULT 0 NOT NULL");
  }
  return "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isTRVProcessed TINYINT "
         "DEFAULT 0 NOT NULL";
}

// Finds the name of a file journal key that still deletes by cascade; no row means there is none.
// The name is what getDropFileJournalKeyQuery needs, after which getAddFileJournalKeyQuery can put
// back a key without the cascade.
std::string getFileJournalCascadeKeyQuery(DatastoreType d) {
  std::string q =
      "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
      "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
      "where ref.DELETE_RULE ='CASCADE' and tab.TABLE_NAME='core_file_journal'";
  // A MySQL-family server lists every database's keys: only this one's may steer the migration.
  if (d != kMsSql) {
    q += " and ref.CONSTRAINT_SCHEMA=DATABASE() and tab.CONSTRAINT_SCHEMA=DATABASE()";
  }
  return q;
}

// Counts the foreign keys on chunkid. At 0 the key is missing and getAddFileJournalKeyQuery is
// due; above 0, running that text would only add another one.
std::string getFileJournalChunkKeyQuery(DatastoreType d) {
  std::string q =
      "SELECT COUNT(*) FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref INNER JOIN "
      "INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS kcu ON ref.CONSTRAINT_NAME=kcu.CONSTRAINT_NAME "
      "WHERE kcu.TABLE_NAME='core_file_journal' AND kcu.COLUMN_NAME='chunkid'";
  if (d != kMsSql) {
    // Both sides of the join need the filter, because they meet on the constraint name alone.
    // InnoDB names unnamed keys after their table, such as core_file_journal_ibfk_1, so two
    // databases with this schema can hold the same name.
    q += " AND ref.CONSTRAINT_SCHEMA=DATABASE() AND kcu.CONSTRAINT_SCHEMA=DATABASE()";
  }
  return q;
}

// An identifier cannot be a ? parameter, so the name is put into the text as it is. It should
// therefore be one read from the server's catalog, as getFileJournalCascadeKeyQuery returns it.
std::string getDropFileJournalKeyQuery(DatastoreType d, std::string_view constraint) {
  return (d == kMsSql ? "ALTER TABLE core_file_journal DROP CONSTRAINT "
                      : "ALTER TABLE core_file_journal DROP FOREIGN KEY ") +
         std::string(constraint);
}

// The key is left unnamed and the server picks its name, which is why dropping one starts with a
// catalog query. The wording is valid in both dialects.
std::string getAddFileJournalKeyQuery() {
  return "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
         "(chunkid)";
}

// Neither text checks that the offset column is still there, so a second run fails and the caller
// has to find out first. sp_rename takes the old name with its schema and table but the new name
// bare; a qualified new name would become part of the column's name.
std::string getRenameFileJournalOffsetQuery(DatastoreType d) {
  if (d == kMsSql) {
    return "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', "
           "@objtype = 'COLUMN'";
  }
  return "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
}

// Dialect 1 only. CREATE TRIGGER must come first in its batch, so it cannot follow this IF in one
// text: the drop is sent by itself and the create text after it.
std::string DropTriggerQuery(std::string_view trigger) {
  return "IF EXISTS (SELECT * FROM sys.triggers WHERE name='" + std::string(trigger) +
         "') BEGIN DROP TRIGGER " + std::string(trigger) + " END";
}

// The name appears twice, for DropTriggerQuery and inside the create text, and the two must agree,
// or the old trigger is not found and creating it again fails. SQL Server fires a trigger once per
// statement, so the join with INSERTED is what reaches every changed row: an UPDATE of 3 rows
// fires once and stamps all 3.
const Trigger kCloudAccountsTrigger{
    "cloudaccounts_modifytime_trigger",
    "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS "
    "UPDATE t set modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on "
    "t.id = i.id"};
const Trigger kAgentsTrigger{
    "agents_modifytime_trigger",
    "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set "
    "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id"};
const Trigger kPoliciesTrigger{
    "policies_modifytime_trigger",
    "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
    "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id"};
const Trigger kTiersTrigger{
    "policytier_modifytime_trigger",
    "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS  UPDATE t set "
    "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id"};
// Joined on chunkid, the key of this table, which has no id column. It gives dialect 1 what ON
// UPDATE does for the time column in dialect 0. The object and file journals have no ON UPDATE on
// their time column, so they have no trigger here.
const Trigger kChunkTrigger{
    "chunkjournal_time_trigger",
    "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
    "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = "
    "i.chunkid"};
const Trigger kMetadataTrigger{
    "metajournal_time_trigger",
    "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t "
    "set time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = "
    "i.fileid"};

// CREATE VIEW must be alone in its batch, so the drop is again a text of its own, run before the
// dialect-1 view texts below.
std::string DropViewQuery(std::string_view view) {
  return "IF EXISTS (SELECT * FROM sys.views WHERE name = '" + std::string(view) +
         "') BEGIN DROP VIEW " + std::string(view) + " END";
}

// The inner joins lose no tier, because agentid, cloudaccountid and policyid are NOT NULL and held
// by foreign keys. Agent, account and policy each have a name column, hence the three aliases. The
// dialect-1 text fails when the view exists, so DropViewQuery goes first.
std::string getTiersViewQuery(DatastoreType d) {
  const std::string select =
      " policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "
      "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name AS "
      "cloudaccountname, policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, "
      "policy_tiers.active, policy_policies.name as policyname, "
      "policy_tiers.isrecall,policy_tiers.schedule, policy_tiers.nextrun, "
      "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM "
      "policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN "
      "policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER JOIN "
      "policy_policies ON policy_tiers.policyid = policy_policies.id ";
  return (d == kMsSql ? "CREATE VIEW policy_tiers_view AS SELECT"
                      : "CREATE OR REPLACE VIEW policy_tiers_view AS SELECT") +
         select;
}

// Shows the newest run of each tier, taking the highest id as the newest. With runs 5 and 9 for
// tier 1 and run 7 for tier 2, both dialects return 9 and 7.
std::string getRunInfoLatestViewQuery(DatastoreType d) {
  if (d == kMsSql) {
    // ROW_NUMBER gives the newest run of each tier the number 1: here 9 and 7 get 1, and 5 gets 2.
    // TOP 1 alone would return a single row; WITH TIES keeps all rows that share the first place.
    return "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, "
           "starttime, endtime, lastupdatedtime, status, errordetails, triggersource, stopsource, "
           "filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, "
           "estimateforrecall from policy_runhistory order by ROW_NUMBER() OVER(PARTITION BY "
           "cloudtierid ORDER BY [id] DESC)";
  }
  // The server expands the * when the view is created, so columns added to policy_runhistory later
  // appear only once this text is run again.
  return "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id "
         "IN (SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)";
}

// The check goes by index name alone, while SQL Server allows the same name on different tables.
// Index names passed here must therefore differ across tables, or the second index is taken as
// present and never made.
std::string IndexQuery(std::string_view index, std::string_view table, std::string_view column) {
  return "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='" + std::string(index) +
         "') BEGIN CREATE INDEX " + std::string(index) + " ON " + std::string(table) + " (" +
         std::string(column) + ") END";
}

// The counterpart of the inline indexes in getCreateObjectJournalQuery; the table must exist
// before these run.
std::vector<std::string> ObjectIndexQueries() {
  return {
      IndexQuery("iu_object", "core_object_journal", "usecount"),
      IndexQuery("ih_object", "core_object_journal", "hash"),
      IndexQuery("it_object", "core_object_journal", "target"),
      IndexQuery("ib_object", "core_object_journal", "bucket"),
      IndexQuery("ie_object", "core_object_journal", "enckey"),
  };
}

std::vector<std::string> FileIndexQueries() {
  return {
      IndexQuery("ic_file", "core_file_journal", "chunkid"),
      IndexQuery("if_file", "core_file_journal", "fileid"),
  };
}

// There is no WHERE because the table has no key; the limit of one row, written differently in
// each dialect, keeps the change to a single row. On an empty table nothing is updated, so the
// first policy has to go in through kEncryptPolicyInsert.
std::string getUpdateEncryptionPolicy(DatastoreType d) {
  return d == kMsSql ? "UPDATE TOP(1) encrypt_policy set encryptPol=?"
                     : "UPDATE encrypt_policy set encryptPol=? limit 1 ";
}

// Returns the text for one slot; arguments are bound by position, so the order of the ? marks is
// part of each statement's contract, and so is the column order for whoever scans the result.
std::string SlotText(Slot slot, DatastoreType d) {
  const bool mssql = d == kMsSql;
  // Inserts whose run also yields the new row's identity in dialect 1.
  const std::string identity = mssql ? "; select SCOPE_IDENTITY()" : "";
  // Ends right after "status = ", so each user must append a quoted literal. It selects 14
  // columns; kRunHistoryByID adds estimatedspace and estimateforrecall for 16, so the two results
  // need different scans.
  const char* run_columns =
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
      "datasizedeleted FROM policy_runhistory WHERE cloudtierid = ? AND status = ";
  // The text is cut between usecount and size so that a further column can go in between.
  // kChunkObject yields six columns ending in size; kChunkObjectTime yields seven, with the time
  // sixth and size still last.
  const char* chunk_object =
      "SELECT core_object_journal.objectid, core_object_journal.target, "
      "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, ";
  const char* chunk_join =
      "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
      "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
      "= ?";
  switch (slot) {
    // Fails while a tier or an object journal row still refers to the account, since those foreign
    // keys do not cascade.
    case kCloudAccountDelete:
      return "DELETE FROM policy_cloudaccounts WHERE id = ?";
    case kAgentInsert:
      return "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, "
             "?, ?, ?, ?, ?)";
    case kAgentDelete:
      return "DELETE FROM policy_agents WHERE id = ?";
    case kPolicyInsert:
      return "INSERT INTO policy_policies (name, description, version, rules, masterid, status) "
             "VALUES (?, ?, ?, ?, ?, ?)" +
             identity;
    // Marks rows with status 3 instead of deleting them, and takes the same id three times. With
    // policy 5 as master (masterid 0) and 8 and 9 having masterid 5, id 8 marks 8, 9 and 5, while
    // id 5 marks only itself. Without "masterid != 0", id 5 would mark every policy whose masterid
    // is 0. The inner (select *) is there because MySQL does not let an UPDATE read its own table
    // directly in a subquery.
    case kPolicyDeleteByID:
      return "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid "
             " FROM (select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id "
             "= (SELECT masterid FROM (select * from policy_policies) AS t2 WHERE id = ?)";
    case kPolicyUpdate:
      return "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";
    case kTierDelete:
      return "DELETE FROM policy_tiers WHERE id = ?";
    case kRunHistoryInsert:
      return "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
             "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
             "datasize, filesdeleted, datasizedeleted,estimatedspace,estimateforrecall,policyid) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" +
             identity;
    case kRunHistoryByID:
      return "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
             "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
             "datasizedeleted, estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = "
             "? ";
    case kRunHistoryRunning:
      return std::string(run_columns) + "'running'";
    case kRunHistoryStopped:
      return std::string(run_columns) + "'stopped'";
    // Moves every run in one status to another at once: the new status comes first, the old one
    // last.
    case kRunHistoryStatusUpdate:
      return "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";
    case kEncryptInsert:
      return "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
    case kEncryptKeyQuery:
      return "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
    // Tells whether a key is already in the journal; the table itself does not prevent duplicates,
    // as only encryptid is unique.
    case kEncryptKeyCount:
      return "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?";
    case kEncryptPolicyInsert:
      return "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
    case kEncryptPolicyUpdate:
      return getUpdateEncryptionPolicy(d);
    case kEncryptPolicyQuery:
      return "SELECT encryptPol FROM encrypt_policy ";
    case kIntegrityInsert:
      return "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, "
             "?)" +
             identity;
    // Touches all checks that are in the old status, which is the fourth argument, after the new
    // status and the two times.
    case kIntegrityStatusUpdate:
      return "UPDATE integrity_runhistory SET status = ?, lastupdatedtime = ?, endtime = ?  WHERE "
             "status = ? ";
    case kIntegrityTimeUpdate:
      return "UPDATE integrity_runhistory SET lastupdatedtime = ? WHERE status = ? ";
    case kObjectTarget:
      return "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
    case kChunkObject:
      return std::string(chunk_object) + chunk_join;
    // Returns the chunk's time in UTC. On a server two hours ahead, DATEDIFF gives -7200 seconds,
    // so a stored 10:30 comes back as 08:30; CONVERT_TZ does the same from the session's time
    // zone, in which a TIMESTAMP is read.
    case kChunkObjectTime:
      return std::string(chunk_object) +
             (mssql ? "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), "
                      "CAST(core_chunk_journal.time as datetime)), "
                    : "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), ") +
             chunk_join;
    case kFileChunk:
      return "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
    // Style 121 makes dialect 1 return text of the form yyyy-mm-dd hh:mi:ss.mmm. Unlike
    // kChunkObjectTime, no shift to UTC is made in either dialect.
    case kFileTime:
      return mssql ? "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"
                   : "SELECT time FROM core_file_journal  WHERE fileid = ?";
    case kMetadataInsert:
      return "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
             "VALUES (?, ?, ?, ?, ?, ?)";
    case kMetadataQuery:
      return "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE "
             "fileid = ?";
    // fileid is the last argument here but the first in kMetadataInsert, so one argument list
    // cannot serve both.
    case kMetadataUpdate:
      return "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? "
             "WHERE fileid=?";
    case kMetadataName:
      return "SELECT name FROM core_metadata_journal WHERE fileid = ?";
    // Only the number of slots, not a statement. With no default label, compilers that check enum
    // switches can point out a new slot that has no case.
    case kSlotCount:
      break;
  }
  return "";
}

// Counts only rows whose masterid is exactly 0, so rows that refer to a master, and rows where
// masterid is NULL, are left out.
std::string MasterPolicyCountQuery() {
  return "SELECT COUNT(*) FROM policy_policies WHERE name = ? AND masterid = 0";
}

}  // namespace vxtsql
