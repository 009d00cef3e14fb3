CREATE TABLE jobs (
    id {{ID}},
    queue VARCHAR(255) NOT NULL,
    payload {{TEXT}} NOT NULL,
    attempts {{SMALLINT}} NOT NULL,
    reserved_at {{INT}} NULL,
    available_at {{INT}} NOT NULL,
    created_at {{INT}} NOT NULL
);

CREATE INDEX jobs_queue_index ON jobs (queue);

CREATE TABLE job_batches (
    id VARCHAR(255) NOT NULL PRIMARY KEY,
    name VARCHAR(255) NOT NULL,
    total_jobs INTEGER NOT NULL,
    pending_jobs INTEGER NOT NULL,
    failed_jobs INTEGER NOT NULL,
    failed_job_ids {{TEXT}} NOT NULL,
    options {{TEXT}} NULL,
    cancelled_at INTEGER NULL,
    created_at INTEGER NOT NULL,
    finished_at INTEGER NULL
);

CREATE TABLE failed_jobs (
    id {{ID}},
    uuid VARCHAR(255) NOT NULL,
    connection {{TEXT}} NOT NULL,
    queue {{TEXT}} NOT NULL,
    payload {{TEXT}} NOT NULL,
    exception {{TEXT}} NOT NULL,
    failed_at {{TIMESTAMP}} NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX failed_jobs_uuid_unique ON failed_jobs (uuid);

CREATE INDEX failed_jobs_connection_queue_failed_at_index ON failed_jobs (connection, queue, failed_at)
