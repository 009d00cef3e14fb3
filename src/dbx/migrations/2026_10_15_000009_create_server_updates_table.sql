CREATE TABLE server_updates (
    id {{ID}},
    remote_id VARCHAR(64) NOT NULL,
    version VARCHAR(32) NOT NULL,
    notes {{TEXT}} NULL,
    download_url VARCHAR(1024) NULL,
    checksum VARCHAR(128) NULL,
    published_at {{TIMESTAMP}} NULL,
    status {{TINYINT}} NOT NULL DEFAULT 1,
    decided_by {{BIGINT}} NULL REFERENCES users (id) ON DELETE SET NULL,
    decided_at {{TIMESTAMP}} NULL,
    applied_at {{TIMESTAMP}} NULL,
    log {{TEXT}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX server_updates_remote_id_unique ON server_updates (remote_id);

CREATE INDEX server_updates_status_index ON server_updates (status)
