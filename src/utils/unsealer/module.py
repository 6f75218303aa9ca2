import pandas as pd
from cryptography.fernet import Fernet

from .sealedset import data

def decrypt_txt_to_df(key):
    cipher = Fernet(key)
    # Fernet checks the HMAC over the whole token before it decrypts anything,
    # so a wrong key or a changed byte raises InvalidToken here and nothing
    # half-decrypted is ever parsed.
    decrypted_data = cipher.decrypt(data)

    from io import StringIO
    df = pd.read_csv(StringIO(decrypted_data.decode()))

    return df

def get_population_density():
    # The key the data set was sealed with.
    key = EMBEDDED_KEY
    return decrypt_txt_to_df(key)
