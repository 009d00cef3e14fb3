CREATE TABLE integration_keys (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    token_hash VARCHAR(64) NOT NULL,
    token_prefix VARCHAR(12) NOT NULL,
    scopes {{JSON}} NOT NULL,
    is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}},
    last_used_at {{TIMESTAMP}} NULL,
    last_used_ip VARCHAR(45) NULL,
    created_by {{BIGINT}} NULL REFERENCES users (id) ON DELETE SET NULL,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX integration_keys_token_hash_unique ON integration_keys (token_hash);

CREATE INDEX integration_keys_is_active_index ON integration_keys (is_active);

CREATE TABLE webhook_endpoints (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    url VARCHAR(1024) NOT NULL,
    secret {{TEXT}} NOT NULL,
    events {{JSON}} NOT NULL,
    is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}},
    last_status {{SMALLINT}} NULL,
    last_called_at {{TIMESTAMP}} NULL,
    last_error VARCHAR(500) NULL,
    failures_count {{INT}} NOT NULL DEFAULT 0,
    created_by {{BIGINT}} NULL REFERENCES users (id) ON DELETE SET NULL,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE INDEX webhook_endpoints_is_active_index ON webhook_endpoints (is_active)
