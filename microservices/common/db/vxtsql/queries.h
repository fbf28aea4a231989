#pragma once

// The statement texts of the data-service schema, per dialect (0 MySQL family, 1 MS SQL Server).

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/vxtsql/vxtsql.h"

namespace vxtsql {

// Table creation: "CREATE TABLE IF NOT EXISTS" in dialect 0, a catalogue test around a plain
// CREATE TABLE in dialect 1.
std::string getCreatePolicyCloudAccountQuery(DatastoreType d);
std::string getCreatePolicyAgentQuery(DatastoreType d);
std::string getCreatePoliciesQuery(DatastoreType d);
std::string getCreatePolicyTierQuery(DatastoreType d);
std::string getCreatePolicyRunHistoryQuery(DatastoreType d);
std::string getCreateEncryptJournalQuery(DatastoreType d);
std::string getCreateEncryptPoolQuery(DatastoreType d);
std::string getCreateEncryptPolicyQuery(DatastoreType d);
std::string getCreateIntegrityRunHistoryQuery(DatastoreType d);
std::string getCreateObjectJournalQuery(DatastoreType d);
std::string getCreateChunkJournalQuery(DatastoreType d);
std::string getCreateFileJournalQuery(DatastoreType d);
std::string getCreateFileStatusMonitorQuery(DatastoreType d);
std::string getCreateMetadataJournalQuery(DatastoreType d);

// Upgrades that leave an upgraded table unchanged.
std::string getAlterPolicyCloudAccountQuery(DatastoreType d);
std::string getAlterPoliciesAgents(DatastoreType d);
std::string getAlterPoliciesQuery(DatastoreType d);
std::string getAlterPolicyTierQuery(DatastoreType d);
// Dialect 0 adds the foreign key on policyid only together with the column (add_policyid).
std::string getAlterPolicyRunhistoryQuery(DatastoreType d, bool add_policyid);
// Dialect 0: whether policy_runhistory of the current database has the column policyid.
std::string getRunHistoryPolicyIdColumnQuery();
std::string getAlterObjectJournalQuery();  // dialect 0 only
std::string getAlterMetadataJournalQuery(DatastoreType d);

// The file journal's migration: a cascading foreign key is dropped and added again without a
// delete action; a table without any foreign key on chunkid gets one; offset becomes chunkoffset.
std::string getFileJournalCascadeKeyQuery(DatastoreType d);
std::string getFileJournalChunkKeyQuery(DatastoreType d);
std::string getDropFileJournalKeyQuery(DatastoreType d, std::string_view constraint);
std::string getAddFileJournalKeyQuery();
std::string getRenameFileJournalOffsetQuery(DatastoreType d);

// Dialect 1 triggers that keep the change time: the drop when present, then the create.
std::string DropTriggerQuery(std::string_view trigger);
struct Trigger {
  const char* name;
  const char* create;
};
extern const Trigger kCloudAccountsTrigger;
extern const Trigger kAgentsTrigger;
extern const Trigger kPoliciesTrigger;
extern const Trigger kTiersTrigger;
extern const Trigger kChunkTrigger;
extern const Trigger kMetadataTrigger;

// Views: dialect 0 one CREATE OR REPLACE VIEW, dialect 1 the drop when present and CREATE VIEW.
std::string DropViewQuery(std::string_view view);
std::string getTiersViewQuery(DatastoreType d);
std::string getRunInfoLatestViewQuery(DatastoreType d);

// Dialect 1 secondary indexes, each created by name when missing, in creation order.
std::vector<std::string> ObjectIndexQueries();
std::vector<std::string> FileIndexQueries();
std::string IndexQuery(std::string_view index, std::string_view table, std::string_view column);

// The text prepared into a slot.
std::string SlotText(Slot slot, DatastoreType d);
// dialect 0 "UPDATE encrypt_policy set encryptPol=? limit 1 ", dialect 1 with TOP(1).
std::string getUpdateEncryptionPolicy(DatastoreType d);

// Whether a row of the master policy is there already.
std::string MasterPolicyCountQuery();

}  // namespace vxtsql
