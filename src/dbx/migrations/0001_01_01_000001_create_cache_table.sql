CREATE TABLE cache (
    key VARCHAR(255) NOT NULL PRIMARY KEY,
    value {{TEXT}} NOT NULL,
    expiration {{BIGINT}} NOT NULL
);

CREATE INDEX cache_expiration_index ON cache (expiration);

CREATE TABLE cache_locks (
    key VARCHAR(255) NOT NULL PRIMARY KEY,
    owner VARCHAR(255) NOT NULL,
    expiration {{BIGINT}} NOT NULL
);

CREATE INDEX cache_locks_expiration_index ON cache_locks (expiration)
