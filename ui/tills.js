// Till sessions panel of the till tab and the dashboard's till control.
