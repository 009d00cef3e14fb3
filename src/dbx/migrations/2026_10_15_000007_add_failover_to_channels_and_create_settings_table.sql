ALTER TABLE channels ADD COLUMN backup_source_url VARCHAR(2048) NULL;

ALTER TABLE channels ADD COLUMN failover_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}};

ALTER TABLE channels ADD COLUMN active_source {{TINYINT}} NOT NULL DEFAULT 1;

ALTER TABLE channels ADD COLUMN source_failed_since {{TIMESTAMP}} NULL;

ALTER TABLE channels ADD COLUMN source_switched_at {{TIMESTAMP}} NULL;

ALTER TABLE channels ADD COLUMN probe_online_since {{TIMESTAMP}} NULL;

CREATE TABLE settings (
    key VARCHAR(64) NOT NULL PRIMARY KEY,
    value {{TEXT}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
)
