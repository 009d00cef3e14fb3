CREATE TABLE bouquets (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    description {{TEXT}} NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE TABLE bouquet_channel (
    id {{ID}},
    bouquet_id {{BIGINT}} NOT NULL REFERENCES bouquets (id) ON DELETE CASCADE,
    channel_id {{BIGINT}} NOT NULL REFERENCES channels (id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX bouquet_channel_bouquet_id_channel_id_unique ON bouquet_channel (bouquet_id, channel_id);

CREATE TABLE access_token_bouquet (
    id {{ID}},
    access_token_id {{BIGINT}} NOT NULL REFERENCES access_tokens (id) ON DELETE CASCADE,
    bouquet_id {{BIGINT}} NOT NULL REFERENCES bouquets (id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX access_token_bouquet_access_token_id_bouquet_id_unique ON access_token_bouquet (access_token_id, bouquet_id)
