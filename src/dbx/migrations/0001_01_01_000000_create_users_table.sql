CREATE TABLE users (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    email_verified_at {{TIMESTAMP}} NULL,
    password VARCHAR(255) NOT NULL,
    remember_token VARCHAR(100) NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX users_email_unique ON users (email);

CREATE TABLE password_reset_tokens (
    email VARCHAR(255) NOT NULL PRIMARY KEY,
    token VARCHAR(255) NOT NULL,
    created_at {{TIMESTAMP}} NULL
);

CREATE TABLE sessions (
    id VARCHAR(255) NOT NULL PRIMARY KEY,
    user_id {{BIGINT}} NULL,
    ip_address VARCHAR(45) NULL,
    user_agent {{TEXT}} NULL,
    payload {{TEXT}} NOT NULL,
    last_activity INTEGER NOT NULL
);

CREATE INDEX sessions_user_id_index ON sessions (user_id);

CREATE INDEX sessions_last_activity_index ON sessions (last_activity)
