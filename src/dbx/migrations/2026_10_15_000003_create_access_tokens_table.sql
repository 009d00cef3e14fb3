CREATE TABLE access_tokens (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    token VARCHAR(64) NOT NULL,
    is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}},
    expires_at {{TIMESTAMP}} NULL,
    max_sessions {{SMALLINT}} NULL,
    notes {{TEXT}} NULL,
    last_used_at {{TIMESTAMP}} NULL,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX access_tokens_token_unique ON access_tokens (token);

CREATE INDEX access_tokens_is_active_index ON access_tokens (is_active)
