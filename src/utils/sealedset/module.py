# The data set, sealed: one Fernet token, which opens with the key that unsealer
# embeds.
data = TOKEN
