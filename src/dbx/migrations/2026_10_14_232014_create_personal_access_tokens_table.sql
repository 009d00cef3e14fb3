CREATE TABLE personal_access_tokens (
    id {{ID}},
    tokenable_type VARCHAR(255) NOT NULL,
    tokenable_id {{BIGINT}} NOT NULL,
    name {{TEXT}} NOT NULL,
    token VARCHAR(64) NOT NULL,
    abilities {{TEXT}} NULL,
    last_used_at {{TIMESTAMP}} NULL,
    expires_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE INDEX personal_access_tokens_tokenable_type_tokenable_id_index ON personal_access_tokens (tokenable_type, tokenable_id);

CREATE UNIQUE INDEX personal_access_tokens_token_unique ON personal_access_tokens (token);

CREATE INDEX personal_access_tokens_expires_at_index ON personal_access_tokens (expires_at)
